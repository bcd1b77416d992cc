/*
 * Writes the HTTP archive as one JSON document while the run goes on. Entries go straight to the
 * replacement file and page objects to a scratch file, because both arrays grow in turn and a JSON
 * writer can only append. Open() must succeed before anything is written; Close() ends the
 * entries, copies the pages in behind them and commits the replacement. m_mtx serialises these
 * calls, and m_upStreams is null before Open() and after Close(), which makes BeginPage() and
 * AddEntry() do nothing. Text from an exchange is first made valid UTF-8.
 */
#include "HarWriter.h"

#include <rapidjson/encodings.h>
#include <rapidjson/filewritestream.h>
#include <rapidjson/stream.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "StartChecks.h"
#include "port/ascii.h"
#include "port/decimal.h"
#include "port/errno_text.h"
#include "port/replace_file.h"
#include "port/scratch_file.h"
#include "port/unique_fd.h"

namespace shdapp {

namespace {

using CFileWriter = rapidjson::Writer<rapidjson::FileWriteStream>;
using port::ErrnoText;

// Serves both rapidjson streams and is also the chunk size in which Close() copies the pages.
constexpr std::size_t kStreamBuffer = 64 * 1024;

// Discards what rapidjson's validator hands on: only the verdict is wanted.
struct CDiscard {
    void Put(char) {}
};

// The bytes of one value and nothing past them. rapidjson's validator takes
// every byte that a lead byte announces before it judges the sequence, so a
// value that ends in a sequence cut short must meet a byte that ends it
// here, not whatever follows the value in memory.
class CBoundedStream {
public:
    using Ch = char;
    CBoundedStream(const char* pBegin, const char* pEnd) : m_pBegin(pBegin), m_pPos(pBegin), m_pEnd(pEnd) {}
    Ch Peek() const { return m_pPos < m_pEnd ? *m_pPos : '\0'; }
    // Past the end: NUL, which continues no sequence, and the position stays.
    Ch Take() { return m_pPos < m_pEnd ? *m_pPos++ : '\0'; }
    // Counts real bytes only, since the NULs served past the end do not move the position.
    // ToValidUtf8() relies on this to advance by the length of a sequence.
    std::size_t Tell() const { return static_cast<std::size_t>(m_pPos - m_pBegin); }

private:
    const char* m_pBegin;
    const char* m_pPos;
    const char* m_pEnd;
};

}  // namespace

// Copies valid sequences and puts U+FFFD in place of a byte that starts none, then tries again at
// the very next byte. "a" followed by the cut sequence E2 82 becomes "a" and two replacement
// characters, 7 bytes from 3, so the output can outgrow the reserve. Returns false if anything was
// replaced; an empty input is valid.
bool ToValidUtf8(std::string_view bytes, std::string& strOut)
{
    strOut.clear();
    strOut.reserve(bytes.size());
    bool bValid = true;
    std::size_t nPos = 0;
    CDiscard discard;
    while (nPos < bytes.size()) {
        // A new stream for each position makes Tell() the length of this one sequence, 1 to 4
        // bytes.
        CBoundedStream stream(bytes.data() + nPos, bytes.data() + bytes.size());
        if (rapidjson::UTF8<>::Validate(stream, discard)) {
            strOut.append(bytes.substr(nPos, stream.Tell()));
            nPos += stream.Tell();
        } else {
            strOut += "\xEF\xBF\xBD";
            bValid = false;
            ++nPos;
        }
    }
    return bValid;
}

// Standard Base64 with padding, three bytes to four digits. A rest of two bytes gives three digits
// and one "=", a rest of one gives two digits and two "=": "Ma" is 4D 61, the 24 bits 4D6100, the
// digits 19, 22 and 4, and so "TWE=". Empty input gives an empty string.
std::string Base64(std::string_view bytes)
{
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string strOut;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The step through unsigned char matters where char is signed: a byte from 0x80 up would
        // otherwise be sign-extended and set the bits of its neighbours.
        const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
        for (int nShift = 18; nShift >= 0; nShift -= 6) {
            strOut += kDigits[(n >> nShift) & 0x3F];
        }
    }
    if (i < bytes.size()) {
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        const bool bTwo = i + 1 < bytes.size();
        if (bTwo) {
            n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        strOut += kDigits[(n >> 18) & 0x3F];
        strOut += kDigits[(n >> 12) & 0x3F];
        strOut += bTwo ? kDigits[(n >> 6) & 0x3F] : '=';
        strOut += '=';
    }
    return strOut;
}

namespace {

void Text(CFileWriter& writer, std::string_view bytes)
{
    std::string strValid;
    // The verdict is dropped here, so a replaced byte leaves no mark; LosslessField() is for
    // values whose bytes must survive. The copy also gives rapidjson a non-null pointer for an
    // empty view, whose own data() may be null.
    ToValidUtf8(bytes, strValid);
    writer.String(strValid.c_str(), static_cast<rapidjson::SizeType>(strValid.size()));
}

// A field whose bytes may not be UTF-8: the replaced text, and the bytes
// themselves beside it when they were not.
void LosslessField(CFileWriter& writer, const char* pszKey, const char* pszBase64Key, const std::string& strBytes)
{
    std::string strValid;
    const bool bValid = ToValidUtf8(strBytes, strValid);
    writer.Key(pszKey);
    writer.String(strValid.c_str(), static_cast<rapidjson::SizeType>(strValid.size()));
    if (!bValid) {
        writer.Key(pszBase64Key);
        const std::string strEncoded = Base64(strBytes);
        writer.String(strEncoded.c_str(), static_cast<rapidjson::SizeType>(strEncoded.size()));
    }
}

void Headers(CFileWriter& writer, const port::HttpHeaderFields& vecFields)
{
    writer.StartArray();
    // Fields keep their order, and a repeated name gets an object of its own each time, so two
    // Set-Cookie fields stay two.
    for (const auto& [strName, strValue] : vecFields) {
        writer.StartObject();
        LosslessField(writer, "name", "_nameBase64", strName);
        LosslessField(writer, "value", "_valueBase64", strValue);
        writer.EndObject();
    }
    writer.EndArray();
}

// The query as the URL carries it, its parts split at "&" and "=" and not
// decoded. A "?" after the "#" belongs to the fragment, which is no query.
void QueryString(CFileWriter& writer, const std::string& strUrl)
{
    writer.StartArray();
    // With no "#", find() returns npos and min() turns it into the URL's length. A missing "?" is
    // npos too, which is never below nEnd, so the array stays empty.
    const std::size_t nEnd = std::min(strUrl.find('#'), strUrl.size());
    const std::size_t nQuery = strUrl.find('?');
    if (nQuery < nEnd) {
        std::size_t nPos = nQuery + 1;
        while (nPos < nEnd) {
            // The next "&" may lie in the fragment, hence the limit. For "/p?a=1&&b#x&y" the parts
            // are "a=1", an empty one that is skipped, and "b", written with an empty value.
            const std::size_t nAmp = std::min(strUrl.find('&', nPos), nEnd);
            const std::string_view pair = std::string_view(strUrl).substr(nPos, nAmp - nPos);
            if (!pair.empty()) {
                const std::size_t nEq = pair.find('=');
                writer.StartObject();
                writer.Key("name");
                // Split at the first "=" only: "a=b=c" gives the name "a" and the value "b=c".
                // Without "=", nEq is npos and substr() takes the whole part as the name.
                Text(writer, pair.substr(0, nEq));
                writer.Key("value");
                Text(writer, nEq == std::string_view::npos ? std::string_view() : pair.substr(nEq + 1));
                writer.EndObject();
            }
            nPos = nAmp + 1;
        }
    }
    writer.EndArray();
}

// The first field of that name wins, compared without regard to case. A missing field and an empty
// one both give an empty string.
std::string HeaderValue(const port::HttpHeaderFields& vecFields, const char* pszName)
{
    for (const auto& [strName, strValue] : vecFields) {
        if (port::EqualsNoCaseAscii(strName, pszName)) {
            return strValue;
        }
    }
    return std::string();
}

// Any negative time means not measured and becomes exactly -1, HAR's mark for a timing that does
// not apply; 1500 becomes 1.5 and 0 stays 0.
double Milliseconds(std::int64_t llMicroseconds)
{
    return llMicroseconds < 0 ? -1.0 : static_cast<double>(llMicroseconds) / 1000.0;
}

}  // namespace

std::string IsoTimeUtc(std::chrono::system_clock::time_point tp)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
    // The milliseconds are split off first, since time_t and strftime() carry whole seconds: 1005
    // ms after the epoch is second 1 and rest 5, printed as "1970-01-01T00:00:01.005Z".
    const std::time_t tSeconds = static_cast<std::time_t>(ms / 1000);
    std::tm tmUtc{};
    gmtime_r(&tSeconds, &tmUtc);
    char szDate[32] = "";
    std::strftime(szDate, sizeof(szDate), "%Y-%m-%dT%H:%M:%S", &tmUtc);
    char szOut[48] = "";
    std::snprintf(szOut, sizeof(szOut), "%s.%03dZ", szDate, static_cast<int>(ms % 1000));
    return szOut;
}

// Everything that exists while the archive is open. The writers refer to the streams, and the
// streams to the buffers and files, so the order of declaration matters: members are destroyed in
// reverse, users before what they use.
struct CHarWriter::CStreams {
    port::CFileReplacement replacement;  // the archive's file until it is complete
    std::FILE* pMain = nullptr;
    std::FILE* pPages = nullptr;  // a scratch file: gone with the process, whatever happens
    std::vector<char> vecMainBuffer = std::vector<char>(kStreamBuffer);
    std::vector<char> vecPagesBuffer = std::vector<char>(kStreamBuffer);
    std::unique_ptr<rapidjson::FileWriteStream> upMainStream;
    std::unique_ptr<rapidjson::FileWriteStream> upPagesStream;
    std::unique_ptr<CFileWriter> upMain;
    std::unique_ptr<CFileWriter> upPages;

    // Closes what is still open: both files after a failed Open(), the scratch file alone after
    // Close(), which closes pMain itself and sets it to null.
    ~CStreams()
    {
        for (std::FILE* pFile : {pMain, pPages}) {
            if (pFile != nullptr) {
                std::fclose(pFile);
            }
        }
    }
};

CHarWriter::CHarWriter(std::string strPath, std::string strCreatorVersion)
    : m_strPath(std::move(strPath)), m_strCreatorVersion(std::move(strCreatorVersion))
{
}

CHarWriter::~CHarWriter()
{
    Close();
}

bool CHarWriter::Open(std::string& strError)
{
    port::CMutexLock lock(m_mtx);
    // Built up locally and moved into the member at the very end, so a failure on the way leaves
    // the writer closed and discards the replacement uncommitted.
    auto upStreams = std::make_unique<CStreams>();
    if (!upStreams->replacement.Open(m_strPath, strError)) {
        return false;
    }
    // The stream writes through a descriptor of its own; the replacement
    // keeps the one it commits.
    port::CUniqueFd fdMain(::dup(upStreams->replacement.Fd()));
    upStreams->pMain = fdMain.Valid() ? ::fdopen(fdMain.Get(), "wb") : nullptr;
    // fdopen() takes the descriptor over only when it succeeds; after a failure fdMain keeps it.
    if (upStreams->pMain != nullptr) {
        fdMain.Release();  // the stream owns it now
    }
    if (upStreams->pMain == nullptr) {
        strError = ErrnoText(errno);
        return false;
    }
    std::string strScratchError;
    upStreams->pPages = port::OpenScratchFileBeside(m_strPath, strScratchError);
    if (upStreams->pPages == nullptr) {
        strError = "its scratch file cannot be made in \"" + ShownPath(port::ScratchFolderOf(m_strPath)) +
                   "\": " + strScratchError;
        return false;
    }
    upStreams->upMainStream = std::make_unique<rapidjson::FileWriteStream>(upStreams->pMain,
                                                                           upStreams->vecMainBuffer.data(),
                                                                           upStreams->vecMainBuffer.size());
    upStreams->upPagesStream = std::make_unique<rapidjson::FileWriteStream>(upStreams->pPages,
                                                                            upStreams->vecPagesBuffer.data(),
                                                                            upStreams->vecPagesBuffer.size());
    upStreams->upMain = std::make_unique<CFileWriter>(*upStreams->upMainStream);
    upStreams->upPages = std::make_unique<CFileWriter>(*upStreams->upPagesStream);

    CFileWriter& writer = *upStreams->upMain;
    writer.StartObject();
    writer.Key("log");
    writer.StartObject();
    writer.Key("version");
    writer.String("1.2");
    writer.Key("creator");
    writer.StartObject();
    writer.Key("name");
    writer.String("shd-harness");
    writer.Key("version");
    Text(writer, m_strCreatorVersion);
    writer.EndObject();
    writer.Key("entries");
    // The root object, "log" and this array stay open: AddEntry() appends here until Close() ends
    // all three.
    writer.StartArray();
    // Opens the scratch file with "[", so it holds at least one byte even when no page follows;
    // Close() counts on that.
    upStreams->upPages->StartArray();

    m_upStreams = std::move(upStreams);
    return true;
}

void CHarWriter::BeginPage(const std::string& strTitle)
{
    port::CMutexLock lock(m_mtx);
    if (!m_upStreams) {
        return;
    }
    // Ids count from 1, so the first page is "page_1" and two pages with the same title stay
    // apart.
    ++m_ullPages;
    m_bInPage = true;
    CFileWriter& writer = *m_upStreams->upPages;
    writer.StartObject();
    writer.Key("startedDateTime");
    const std::string strNow = IsoTimeUtc(std::chrono::system_clock::now());
    writer.String(strNow.c_str());
    writer.Key("id");
    const std::string strId = "page_" + std::to_string(m_ullPages);
    writer.String(strId.c_str());
    writer.Key("title");
    Text(writer, strTitle);
    writer.Key("pageTimings");
    writer.StartObject();
    writer.Key("onContentLoad");
    // HAR's value for a timing that does not apply; there is no browser page to load.
    writer.Int(-1);
    writer.Key("onLoad");
    writer.Int(-1);
    writer.EndObject();
    writer.EndObject();
}

void CHarWriter::EndPage()
{
    port::CMutexLock lock(m_mtx);
    // The page object was already complete in BeginPage(), so nothing is written. The count stays
    // as it is, and an exchange recorded before the next page gets no "pageref".
    m_bInPage = false;
}

void CHarWriter::AddEntry(const port::HttpExchangeRecord& record)
{
    // Held until the entry is complete, as entries arriving from several threads would otherwise
    // mix their members in the one writer.
    port::CMutexLock lock(m_mtx);
    if (!m_upStreams) {
        return;
    }
    CFileWriter& writer = *m_upStreams->upMain;
    writer.StartObject();
    // The page is the one open when the exchange is recorded, which need not be the one open when
    // it started.
    if (m_bInPage) {
        writer.Key("pageref");
        const std::string strId = "page_" + std::to_string(m_ullPages);
        writer.String(strId.c_str());
    }
    writer.Key("startedDateTime");
    writer.String(IsoTimeUtc(record.tpStarted).c_str());

    // HAR wants send, wait and receive as figures even for an exchange that
    // never got that far: those count 0, the others -1 (did not apply).
    const double dSend = std::max(Milliseconds(record.llSendUs), 0.0);
    const double dWait = std::max(Milliseconds(record.llWaitUs), 0.0);
    const double dReceive = std::max(Milliseconds(record.llReceiveUs), 0.0);
    const double dDns = Milliseconds(record.llDnsUs);
    const double dConnect = Milliseconds(record.llConnectUs);
    writer.Key("time");
    // Rounded to the microsecond the parts were measured in.
    writer.Double(std::round((std::max(dDns, 0.0) + std::max(dConnect, 0.0) + dSend + dWait + dReceive) * 1000.0) /
                  1000.0);

    writer.Key("request");
    writer.StartObject();
    writer.Key("method");
    Text(writer, record.strMethod);
    writer.Key("url");
    Text(writer, record.strUrl);
    writer.Key("httpVersion");
    Text(writer, record.strHttpVersion);
    writer.Key("cookies");
    // HAR requires the member, so it is present but empty; a cookie field still shows among the
    // headers.
    writer.StartArray();
    writer.EndArray();
    writer.Key("headers");
    Headers(writer, record.vecRequestHeaders);
    writer.Key("queryString");
    QueryString(writer, record.strUrl);
    writer.Key("headersSize");
    writer.Int64(record.llRequestHeaderBytes);
    writer.Key("bodySize");
    // A negative header size means that none is known, and the body size then says -1 too;
    // otherwise it is 0.
    writer.Int(record.llRequestHeaderBytes < 0 ? -1 : 0);
    writer.EndObject();

    writer.Key("response");
    writer.StartObject();
    writer.Key("status");
    writer.Int(record.nStatus);
    writer.Key("statusText");
    Text(writer, record.strStatusText);
    writer.Key("httpVersion");
    Text(writer, record.strResponseVersion);
    writer.Key("cookies");
    writer.StartArray();
    writer.EndArray();
    writer.Key("headers");
    Headers(writer, record.vecResponseHeaders);
    writer.Key("content");
    writer.StartObject();
    // The body is never read: its size is what the answer announced, -1
    // when it announced none.
    writer.Key("size");
    const std::string strLength = HeaderValue(record.vecResponseHeaders, "Content-Length");
    // INT64_MAX is passed as the bound because the length goes on into a signed Int64.
    const std::optional<std::uint64_t> optLength = port::ParseDecimal(std::string_view(strLength),
                                                                      static_cast<std::uint64_t>(INT64_MAX));
    writer.Int64(optLength ? static_cast<std::int64_t>(*optLength) : -1);
    writer.Key("mimeType");
    Text(writer, HeaderValue(record.vecResponseHeaders, "Content-Type"));
    writer.EndObject();
    writer.Key("redirectURL");
    Text(writer, record.strRedirectUrl);
    writer.Key("headersSize");
    writer.Int64(record.llResponseHeaderBytes);
    writer.Key("bodySize");
    writer.Int(-1);
    if (!record.strRefusedAnswer.empty()) {
        // What made the answer invalid, for a replay to send again.
        writer.Key("_receivedBase64");
        const std::string strEncoded = Base64(record.strRefusedAnswer);
        writer.String(strEncoded.c_str(), static_cast<rapidjson::SizeType>(strEncoded.size()));
    }
    writer.EndObject();

    writer.Key("cache");
    writer.StartObject();
    writer.EndObject();
    writer.Key("timings");
    writer.StartObject();
    writer.Key("blocked");
    writer.Int(-1);
    writer.Key("dns");
    writer.Double(dDns);
    writer.Key("connect");
    writer.Double(dConnect);
    writer.Key("send");
    writer.Double(dSend);
    writer.Key("wait");
    writer.Double(dWait);
    writer.Key("receive");
    writer.Double(dReceive);
    writer.Key("ssl");
    writer.Int(-1);
    writer.EndObject();
    if (!record.strServerAddress.empty()) {
        writer.Key("serverIPAddress");
        Text(writer, record.strServerAddress);
        // The local port serves as HAR's connection id.
        writer.Key("connection");
        writer.String(std::to_string(record.nLocalPort).c_str());
    }
    // A failed exchange keeps its full entry and gains this member; without an error the member is
    // left out.
    if (record.dwError != 0) {
        writer.Key("_error");
        writer.StartObject();
        writer.Key("code");
        writer.Uint(record.dwError);
        writer.Key("name");
        writer.String(port::HttpErrorName(record.dwError));
        writer.EndObject();
    }
    writer.EndObject();
}

// Returns an empty string on success and also when nothing is open, so the destructor may call it
// after an explicit close. A failure is therefore reported once, to the first caller.
std::string CHarWriter::Close()
{
    port::CMutexLock lock(m_mtx);
    if (!m_upStreams) {
        return std::string();
    }
    // Taking the streams out of the member closes the writer to later entries and lets every
    // return below release the files.
    std::unique_ptr<CStreams> upStreams = std::move(m_upStreams);
    // The entries end; the pages, kept apart, follow as the log's last
    // member, copied in as they were written: "[" and the page objects, to
    // which the closing "]" is added here.
    CFileWriter& writer = *upStreams->upMain;
    rapidjson::FileWriteStream& mainStream = *upStreams->upMainStream;
    writer.EndArray();
    writer.Key("pages");
    // Page text can wait in two buffers: this empties rapidjson's into stdio's, and fflush() below
    // empties that one. The seek is also what C demands between writing a stream and reading it.
    upStreams->upPagesStream->Flush();
    std::FILE* pMain = upStreams->pMain;
    std::FILE* pPages = upStreams->pPages;
    bool bOk = std::fflush(pPages) == 0 && std::fseek(pPages, 0, SEEK_SET) == 0;
    std::vector<char> vecChunk(kStreamBuffer);
    bool bFirst = true;
    while (bOk) {
        const std::size_t nRead = std::fread(vecChunk.data(), 1, vecChunk.size(), pPages);
        if (bFirst) {
            // The "[" from Open() is always there, so an empty first read means failure.
            bOk = nRead > 0;
            if (bOk) {
                // The first chunk goes through the writer so that it sets the colon and counts a
                // value for "pages". Later chunks must bypass it, as it would take each for a
                // further member. The flush puts the writer's bytes into pMain ahead of those
                // direct writes.
                writer.RawValue(vecChunk.data(), nRead, rapidjson::kArrayType);
                mainStream.Flush();
            }
            bFirst = false;
        } else if (nRead > 0 && std::fwrite(vecChunk.data(), 1, nRead, pMain) != nRead) {
            bOk = false;
        }
        // A short read is the end or an error, and ferror() tells which. Pages of 100000 bytes
        // arrive as 65536 and 34464; exactly 65536 bytes take a second read of 0, which writes
        // nothing.
        if (nRead < vecChunk.size()) {
            bOk = bOk && std::ferror(pPages) == 0;
            break;
        }
    }
    if (bOk) {
        // Put into the stream directly, because the writer saw the pages as one raw value and has
        // no array open. The two EndObject() calls then close "log" and the root.
        mainStream.Put(']');
        writer.EndObject();
        writer.EndObject();
        mainStream.Put('\n');
        mainStream.Flush();
    }
    // rapidjson's file stream ignores failed writes, so a disk that filled up during AddEntry()
    // first shows here, through the error mark that stdio keeps on pMain.
    bOk = bOk && std::fflush(pMain) == 0 && std::ferror(pMain) == 0;
    const int nErrno = errno;
    const bool bClosed = std::fclose(pMain) == 0;
    upStreams->pMain = nullptr;
    if (!bOk || !bClosed) {
        return ErrnoText(nErrno);  // the replacement drops what was written
    }
    std::string strError;
    // Comes after fclose(), when stdio holds back no more bytes. The replacement's own descriptor
    // is still open, since the stream closed only its duplicate.
    if (!upStreams->replacement.Commit(strError)) {
        return strError;
    }
    return std::string();
}

}  // namespace shdapp
