#include "HarArchive.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "port/ascii.h"
#include "port/errno_text.h"

namespace shdreplay {

namespace {

// The iterative flag keeps the parser's state off the call stack, so deep nesting cannot exhaust
// it. The encoding flag makes malformed UTF-8 a parse error, which is why archives carry other
// bytes in Base64 fields.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;

// Hands the reader's events on to the document, refusing a value nested
// deeper than an archive ever is: the iterative reader needs no call stack
// for depth, but a document of nothing but brackets would still take memory
// for each level and tell nothing.
class CDepthLimit {
public:
    // Keeps only a reference, so the document must outlive the handler.
    explicit CDepthLimit(rapidjson::Document& document) : m_document(document) {}

    bool Null() { return m_document.Null(); }
    bool Bool(bool b) { return m_document.Bool(b); }
    bool Int(int i) { return m_document.Int(i); }
    bool Uint(unsigned u) { return m_document.Uint(u); }
    bool Int64(int64_t i) { return m_document.Int64(i); }
    bool Uint64(uint64_t u) { return m_document.Uint64(u); }
    bool Double(double d) { return m_document.Double(d); }
    // The reader's template needs this member to compile, but calls it only when numbers are
    // parsed as strings, which kParseFlags does not ask for.
    bool RawNumber(const char* str, rapidjson::SizeType length, bool copy)
    {
        return m_document.RawNumber(str, length, copy);
    }
    bool String(const char* str, rapidjson::SizeType length, bool copy) { return m_document.String(str, length, copy); }
    // Enter comes first, so a refused object never reaches the document. Returning false makes the
    // reader stop with a termination error.
    bool StartObject() { return Enter() && m_document.StartObject(); }
    bool Key(const char* str, rapidjson::SizeType length, bool copy) { return m_document.Key(str, length, copy); }
    bool EndObject(rapidjson::SizeType members)
    {
        // The reader sends an end event only after its matching start, so the depth cannot fall
        // below zero.
        --m_nDepth;
        return m_document.EndObject(members);
    }
    bool StartArray() { return Enter() && m_document.StartArray(); }
    bool EndArray(rapidjson::SizeType elements)
    {
        --m_nDepth;
        return m_document.EndArray(elements);
    }

    // Tells a refusal for depth from other parse errors, since the reader's own error code says
    // only that the handler stopped it.
    bool TooDeep() const { return m_bTooDeep; }

private:
    // Counts open objects and arrays together. Exactly kMaxArchiveDepth of them may be open at
    // once; the next one sets the flag and ends the parse. Plain values do not count.
    bool Enter()
    {
        if (m_nDepth >= kMaxArchiveDepth) {
            m_bTooDeep = true;
            return false;
        }
        ++m_nDepth;
        return true;
    }

    rapidjson::Document& m_document;
    unsigned m_nDepth = 0;
    bool m_bTooDeep = false;
};

// "line L, column C" of a byte offset, for a message a user can find the
// place by.
std::string Place(std::string_view text, std::size_t nOffset)
{
    // The offset may lie at the end of the text, where input broke off; clamping keeps the
    // iterator range below valid.
    nOffset = std::min(nOffset, text.size());
    const std::size_t nLine = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + nOffset, '\n'));
    const std::size_t nLineStart = text.rfind('\n', nOffset == 0 ? 0 : nOffset - 1);
    const std::size_t nColumn = nLineStart == std::string_view::npos || nOffset == 0 ? nOffset + 1
                                                                                     : nOffset - nLineStart;
    return "line " + std::to_string(nLine) + ", column " + std::to_string(nColumn);
}

using CValue = rapidjson::Value;

// Where a shape error was found, as a path into the document, and why.
class CShapeError {
public:
    std::string strWhere;
    std::string strWhy;
};

std::string Str(const CValue& value)
{
    return std::string(value.GetString(), value.GetStringLength());
}

// The named member of an object, which must be there with the given type.
const CValue* Required(const CValue& object, const char* pszName, rapidjson::Type eType, const std::string& strPath,
                       CShapeError& error)
{
    // Indexed by rapidjson::Type, so the order must match that enumeration: null, false, true,
    // object, array, string, number.
    static const char* const kTypeNames[] = {"null", "false", "true", "an object", "an array", "a string", "a number"};
    // FindMember requires an object, so callers check the type of the value they pass in first.
    const auto found = object.FindMember(pszName);
    if (found == object.MemberEnd()) {
        error = {strPath.empty() ? "the document" : strPath, std::string("no \"") + pszName + "\""};
        return nullptr;
    }
    // The path grows by one name per level, giving for example "log.entries[2].request.url". The
    // top-level call passes an empty path and gets the bare name.
    const std::string strWhere = strPath.empty() ? std::string(pszName) : strPath + "." + pszName;
    if (found->value.GetType() != eType) {
        error = {strWhere, std::string("not ") + kTypeNames[eType]};
        return nullptr;
    }
    return &found->value;
}

// The named member when it is there with the given type, else null.
const CValue* Optional(const CValue& object, const char* pszName, rapidjson::Type eType)
{
    const auto found = object.FindMember(pszName);
    return found != object.MemberEnd() && found->value.GetType() == eType ? &found->value : nullptr;
}

// Gives the 6-bit value of a digit, or -1 for other characters, among them spaces, line breaks and
// '='.
int Base64Digit(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+' || c == '-') {
        return 62;
    }
    if (c == '/' || c == '_') {
        return 63;
    }
    return -1;
}

// Base64 (standard or URL alphabet, padding optional) to bytes; nothing when
// the text is not Base64.
std::optional<std::string> DecodeBase64(std::string_view text)
{
    // Padding is dropped from the end only; a '=' further in fails as a digit.
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
    }
    // A single digit left over after groups of four holds 6 bits, too few for a byte, so no
    // encoding ends that way.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string strOut;
    strOut.reserve(text.size() / 4 * 3 + 2);
    unsigned long ulBits = 0;
    int nBits = 0;
    for (const char c : text) {
        const int nDigit = Base64Digit(c);
        if (nDigit < 0) {
            return std::nullopt;
        }
        // Digits are shifted in from the right and a byte is taken as soon as 8 bits wait. For
        // "TQ", 19 and 16 make 1232 with 12 bits; shifting right by 4 gives 77, 'M', and the 4
        // bits left are dropped. Old bits running off the top do no harm, as only the low ones are
        // still wanted.
        ulBits = (ulBits << 6) | static_cast<unsigned long>(nDigit);
        nBits += 6;
        if (nBits >= 8) {
            nBits -= 8;
            strOut += static_cast<char>((ulBits >> nBits) & 0xFF);
        }
    }
    return strOut;
}

// A text field, or its exact bytes from the Base64 field beside it when the
// archive carries them (the text then holds a stand-in for bytes that are not
// UTF-8).
bool LosslessText(const CValue& object, const char* pszName, const char* pszBase64Name, const std::string& strPath,
                  std::string& strOut, CShapeError& error)
{
    // The plain text is required even when the Base64 field replaces it.
    const CValue* pText = Required(object, pszName, rapidjson::kStringType, strPath, error);
    if (pText == nullptr) {
        return false;
    }
    strOut = Str(*pText);
    if (const CValue* pBase64 = Optional(object, pszBase64Name, rapidjson::kStringType)) {
        const std::optional<std::string> optBytes = DecodeBase64(Str(*pBase64));
        if (!optBytes) {
            error = {strPath + "." + pszBase64Name, "not Base64"};
            return false;
        }
        strOut = *optBytes;
    }
    return true;
}

// Maps a missing, negative or non-finite time to 0, so -1, which archives use for a timing that
// does not apply, never becomes a negative delay.
double Milliseconds(const CValue* pValue)
{
    if (pValue == nullptr || !pValue->IsNumber()) {
        return 0;
    }
    const double d = pValue->GetDouble();
    return std::isfinite(d) && d > 0 ? d : 0;
}

bool ReadEntry(const CValue& entry, const std::string& strPath, RecordedEntry& out, CShapeError& error)
{
    if (!entry.IsObject()) {
        error = {strPath, "not an object"};
        return false;
    }
    const CValue* pRequest = Required(entry, "request", rapidjson::kObjectType, strPath, error);
    const CValue* pResponse = pRequest ? Required(entry, "response", rapidjson::kObjectType, strPath, error) : nullptr;
    if (pResponse == nullptr) {
        return false;
    }
    const std::string strRequest = strPath + ".request";
    const std::string strResponse = strPath + ".response";
    const CValue* pMethod = Required(*pRequest, "method", rapidjson::kStringType, strRequest, error);
    const CValue* pUrl = pMethod ? Required(*pRequest, "url", rapidjson::kStringType, strRequest, error) : nullptr;
    const CValue* pStatus = pUrl ? Required(*pResponse, "status", rapidjson::kNumberType, strResponse, error) : nullptr;
    const CValue* pHeaders = pStatus ? Required(*pResponse, "headers", rapidjson::kArrayType, strResponse, error)
                                     : nullptr;
    if (pHeaders == nullptr) {
        return false;
    }
    out.strMethod = Str(*pMethod);
    out.strTarget = RequestTarget(Str(*pUrl));
    out.strOrigin = UrlOrigin(Str(*pUrl));
    const double dStatus = pStatus->GetDouble();
    if (!(dStatus >= 0 && dStatus <= 999 && std::floor(dStatus) == dStatus)) {
        error = {strResponse + ".status", "not a status code (0 to 999)"};
        return false;
    }
    out.nStatus = static_cast<int>(dStatus);
    if (const CValue* pText = Optional(*pResponse, "statusText", rapidjson::kStringType)) {
        out.strStatusText = Str(*pText);
    }
    if (const CValue* pVersion = Optional(*pResponse, "httpVersion", rapidjson::kStringType)) {
        out.strHttpVersion = Str(*pVersion);
    }
    if (const CValue* pStarted = Optional(entry, "startedDateTime", rapidjson::kStringType)) {
        out.strStarted = Str(*pStarted);
    }
    if (const CValue* pReceived = Optional(*pResponse, "_receivedBase64", rapidjson::kStringType)) {
        out.optReceived = DecodeBase64(Str(*pReceived));
        if (!out.optReceived) {
            error = {strResponse + "._receivedBase64", "not Base64"};
            return false;
        }
    }
    for (rapidjson::SizeType i = 0; i < pHeaders->Size(); ++i) {
        const CValue& header = (*pHeaders)[i];
        const std::string strHeader = strResponse + ".headers[" + std::to_string(i) + "]";
        if (!header.IsObject()) {
            error = {strHeader, "not an object"};
            return false;
        }
        std::string strName;
        std::string strValue;
        if (!LosslessText(header, "name", "_nameBase64", strHeader, strName, error) ||
            !LosslessText(header, "value", "_valueBase64", strHeader, strValue, error)) {
            return false;
        }
        out.vecHeaders.emplace_back(std::move(strName), std::move(strValue));
    }
    if (const CValue* pContent = Optional(*pResponse, "content", rapidjson::kObjectType)) {
        if (const CValue* pText = Optional(*pContent, "text", rapidjson::kStringType)) {
            const CValue* pEncoding = Optional(*pContent, "encoding", rapidjson::kStringType);
            if (pEncoding != nullptr && Str(*pEncoding) == "base64") {
                out.optBody = DecodeBase64(Str(*pText));
                if (!out.optBody) {
                    error = {strResponse + ".content.text", "not Base64, as its encoding says"};
                    return false;
                }
            } else {
                out.optBody = Str(*pText);
            }
        }
    }
    if (const CValue* pTimings = Optional(entry, "timings", rapidjson::kObjectType)) {
        out.dWaitMs = Milliseconds(Optional(*pTimings, "wait", rapidjson::kNumberType));
    }
    out.dTimeMs = Milliseconds(Optional(entry, "time", rapidjson::kNumberType));
    if (const CValue* pError = Optional(entry, "_error", rapidjson::kObjectType)) {
        const CValue* pName = Optional(*pError, "name", rapidjson::kStringType);
        out.strError = pName != nullptr && pName->GetStringLength() > 0 ? Str(*pName) : "an error";
    }
    return true;
}

bool Digits(std::string_view text, std::size_t nPos, std::size_t nCount, int& nOut)
{
    if (nPos + nCount > text.size()) {
        return false;
    }
    nOut = 0;
    for (std::size_t i = nPos; i < nPos + nCount; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        nOut = nOut * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<Instant> ParseIsoDateTime(std::string_view text)
{
    // YYYY-MM-DDTHH:MM:SS
    int nYear = 0;
    int nMonth = 0;
    int nDay = 0;
    int nHour = 0;
    int nMinute = 0;
    int nSecond = 0;
    if (!Digits(text, 0, 4, nYear) || text.size() < 19 || text[4] != '-' || !Digits(text, 5, 2, nMonth) ||
        text[7] != '-' || !Digits(text, 8, 2, nDay) || (text[10] != 'T' && text[10] != 't') ||
        !Digits(text, 11, 2, nHour) || text[13] != ':' || !Digits(text, 14, 2, nMinute) || text[16] != ':' ||
        !Digits(text, 17, 2, nSecond)) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{nYear}, std::chrono::month{static_cast<unsigned>(nMonth)},
                                           std::chrono::day{static_cast<unsigned>(nDay)}};
    // A leap second (60) is taken as the second after 59.
    if (!date.ok() || nHour > 23 || nMinute > 59 || nSecond > 60) {
        return std::nullopt;
    }
    std::size_t nPos = 19;
    long nNanoseconds = 0;
    if (nPos < text.size() && (text[nPos] == '.' || text[nPos] == ',')) {
        ++nPos;
        const std::size_t nStart = nPos;
        long nScale = 100000000;
        while (nPos < text.size() && text[nPos] >= '0' && text[nPos] <= '9') {
            // Digits past the nanosecond are read and dropped.
            nNanoseconds += (text[nPos] - '0') * nScale;
            nScale /= 10;
            ++nPos;
        }
        if (nPos == nStart) {
            return std::nullopt;
        }
    }
    if (nPos >= text.size()) {
        return std::nullopt;  // without an offset the instant is not known
    }
    int nOffsetMinutes = 0;
    if ((text[nPos] == 'Z' || text[nPos] == 'z') && nPos + 1 == text.size()) {
        nPos = text.size();
    } else if (text[nPos] == '+' || text[nPos] == '-') {
        const int nSign = text[nPos] == '-' ? -1 : 1;
        int nOffsetHours = 0;
        int nOffsetMins = 0;
        const bool bColon = nPos + 3 < text.size() && text[nPos + 3] == ':';
        const std::size_t nMinutesAt = nPos + (bColon ? 4 : 3);
        if (!Digits(text, nPos + 1, 2, nOffsetHours) || !Digits(text, nMinutesAt, 2, nOffsetMins) ||
            nMinutesAt + 2 != text.size() || nOffsetHours > 23 || nOffsetMins > 59) {
            return std::nullopt;
        }
        nOffsetMinutes = nSign * (nOffsetHours * 60 + nOffsetMins);
    } else {
        return std::nullopt;
    }
    Instant instant;
    instant.llSeconds = std::chrono::sys_days{date}.time_since_epoch().count() * 86400LL + nHour * 3600LL +
                        nMinute * 60LL + nSecond - nOffsetMinutes * 60LL;
    instant.nNanoseconds = nNanoseconds;
    return instant;
}

std::string UrlOrigin(std::string_view url)
{
    const std::size_t nScheme = url.find("://");
    if (nScheme == std::string_view::npos || nScheme == 0 || url.find_first_of("/?#") < nScheme) {
        return std::string();
    }
    const std::string strScheme = port::AsciiLower(std::string(url.substr(0, nScheme)));
    std::string_view authority = url.substr(nScheme + 3);
    authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
    const std::size_t nAt = authority.rfind('@');
    if (nAt != std::string_view::npos) {
        authority.remove_prefix(nAt + 1);
    }
    // The port follows the host's last ':', outside any [IPv6] brackets.
    const std::size_t nBracket = authority.rfind(']');
    std::size_t nColon = authority.rfind(':');
    if (nColon != std::string_view::npos && nBracket != std::string_view::npos && nColon < nBracket) {
        nColon = std::string_view::npos;
    }
    std::string_view host = authority.substr(0, std::min(nColon, authority.size()));
    std::string_view port = nColon == std::string_view::npos ? std::string_view() : authority.substr(nColon + 1);
    if (host.empty()) {
        return std::string();
    }
    std::string strOrigin = port::AsciiLower(std::string(host));
    if (port.empty()) {
        port = strScheme == "https" ? "443" : "80";
    }
    // "0080" is port 80.
    while (port.size() > 1 && port.front() == '0') {
        port.remove_prefix(1);
    }
    return strOrigin.append(":").append(port);
}

std::string WithoutQueryNames(const std::string& strTarget, const std::vector<std::string>& vecNames)
{
    const std::size_t nQuery = strTarget.find('?');
    if (vecNames.empty() || nQuery == std::string::npos) {
        return strTarget;
    }
    std::string strOut = strTarget.substr(0, nQuery);
    char cSeparator = '?';
    std::size_t nPos = nQuery + 1;
    while (nPos <= strTarget.size()) {
        const std::size_t nAmp = std::min(strTarget.find('&', nPos), strTarget.size());
        const std::string_view pair = std::string_view(strTarget).substr(nPos, nAmp - nPos);
        const std::string_view name = pair.substr(0, std::min(pair.find('='), pair.size()));
        if (std::find(vecNames.begin(), vecNames.end(), name) == vecNames.end()) {
            strOut += cSeparator;
            strOut.append(pair);
            cSeparator = '&';
        }
        nPos = nAmp + 1;
    }
    return strOut;
}

std::string RequestTarget(std::string_view url)
{
    // The fragment goes first, so that a '/', '?' or "://" inside it cannot mislead the searches
    // below.
    const std::size_t nFragment = url.find('#');
    if (nFragment != std::string_view::npos) {
        url = url.substr(0, nFragment);
    }
    const std::size_t nScheme = url.find("://");
    const std::size_t nFirstSpecial = url.find_first_of("/?");
    if (nScheme != std::string_view::npos && (nFirstSpecial == std::string_view::npos || nScheme < nFirstSpecial)) {
        // The search starts after the three characters of "://", whose slashes would otherwise be
        // taken for the path.
        const std::size_t nPath = url.find_first_of("/?", nScheme + 3);
        url = nPath == std::string_view::npos ? std::string_view() : url.substr(nPath);
    }
    // A host without a scheme ("example.org/a") leaves its path.
    if (!url.empty() && url.front() != '/' && url.front() != '?') {
        const std::size_t nPath = url.find_first_of("/?");
        url = nPath == std::string_view::npos ? std::string_view() : url.substr(nPath);
    }
    std::string strTarget(url);
    if (strTarget.empty() || strTarget.front() == '?') {
        strTarget.insert(0, "/");
    }
    return strTarget;
}

bool ReadArchive(std::string_view text, std::vector<RecordedEntry>& vecEntries, std::string& strError)
{
    vecEntries.clear();
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        text.remove_prefix(kByteOrderMark.size());
    }
    if (text.size() > kMaxArchiveBytes) {
        strError = "larger than " + std::to_string(kMaxArchiveBytes / (1024 * 1024)) + " MiB";
        return false;
    }
    rapidjson::Document document;
    rapidjson::Reader reader;
    bool bTooDeep = false;
    auto parse = [&](rapidjson::Document& target) {
        rapidjson::MemoryStream stream(text.data(), text.size());
        CDepthLimit handler(target);
        const bool bParsed = !reader.Parse<kParseFlags>(stream, handler).IsError();
        bTooDeep = handler.TooDeep();
        return bParsed;
    };
    document.Populate(parse);
    if (reader.HasParseError()) {
        const std::string strPlace = Place(text, reader.GetErrorOffset());
        strError = bTooDeep ? "nested deeper than " + std::to_string(kMaxArchiveDepth) + " levels at " + strPlace
                            : std::string("not JSON at ") + strPlace + ": " +
                                  rapidjson::GetParseError_En(reader.GetParseErrorCode());
        return false;
    }

    CShapeError error;
    const CValue* pLog = nullptr;
    const CValue* pEntries = nullptr;
    if (!document.IsObject()) {
        error = {"the document", "not an object"};
    } else if ((pLog = Required(document, "log", rapidjson::kObjectType, "", error)) != nullptr) {
        error = {};
        pEntries = Required(*pLog, "entries", rapidjson::kArrayType, "log", error);
    }
    if (pEntries != nullptr) {
        vecEntries.reserve(pEntries->Size());
        for (rapidjson::SizeType i = 0; i < pEntries->Size(); ++i) {
            RecordedEntry entry;
            entry.nIndex = i;
            if (!ReadEntry((*pEntries)[i], "log.entries[" + std::to_string(i) + "]", entry, error)) {
                pEntries = nullptr;
                break;
            }
            vecEntries.push_back(std::move(entry));
        }
    }
    if (pEntries == nullptr) {
        vecEntries.clear();
        strError = "not an HTTP Archive: " + error.strWhere + ": " + error.strWhy;
        return false;
    }
    // Entries are written as exchanges end; requests are made in the order
    // they started, which their text does not give across offsets and
    // fractions. An entry without a readable date takes the instant of the
    // one recorded before it, and so stays right after it.
    std::vector<std::pair<Instant, std::size_t>> vecOrder;
    vecOrder.reserve(vecEntries.size());
    Instant last{std::numeric_limits<long long>::min(), 0};
    for (std::size_t i = 0; i < vecEntries.size(); ++i) {
        if (const std::optional<Instant> optStarted = ParseIsoDateTime(vecEntries[i].strStarted)) {
            vecEntries[i].bStartedRead = true;
            last = *optStarted;
        }
        vecOrder.emplace_back(last, i);
    }
    std::stable_sort(vecOrder.begin(), vecOrder.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<RecordedEntry> vecSorted;
    vecSorted.reserve(vecEntries.size());
    for (const auto& [instant, nAt] : vecOrder) {
        vecSorted.push_back(std::move(vecEntries[nAt]));
    }
    vecEntries = std::move(vecSorted);
    return true;
}

bool ReadArchiveFile(const std::string& strPath, std::vector<RecordedEntry>& vecEntries, std::string& strError)
{
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> upFile(std::fopen(strPath.c_str(), "rb"), &std::fclose);
    if (!upFile) {
        strError = port::ErrnoText(errno);
        return false;
    }
    // Read in pieces up to one byte past the limit: a pipe or a device tells
    // no size beforehand.
    struct stat st {};
    if (::fstat(::fileno(upFile.get()), &st) != 0) {
        st.st_mode = 0;
    }
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxArchiveBytes) {
        strError = "larger than " + std::to_string(kMaxArchiveBytes / (1024 * 1024)) + " MiB";
        return false;
    }
    std::string strText;
    char buffer[64 * 1024];
    // Grown by doubling, the text would take twice the limit on the way.
    strText.reserve(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : kMaxArchiveBytes + sizeof buffer);
    for (;;) {
        const std::size_t nRead = std::fread(buffer, 1, sizeof buffer, upFile.get());
        strText.append(buffer, nRead);
        if (strText.size() > kMaxArchiveBytes) {
            strError = "larger than " + std::to_string(kMaxArchiveBytes / (1024 * 1024)) + " MiB";
            return false;
        }
        if (nRead < sizeof buffer) {
            break;
        }
    }
    if (std::ferror(upFile.get()) != 0) {
        strError = port::ErrnoText(errno);
        return false;
    }
    return ReadArchive(strText, vecEntries, strError);
}

}  // namespace shdreplay
