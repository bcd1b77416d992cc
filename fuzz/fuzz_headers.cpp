// The capture of response headers from any bytes: the header block parser fed
// line by line as libcurl feeds its header callback, and the same bytes fed in
// pieces as a socket hands them over, to the same verdict; then the custom-header
// lookup as the downloader makes it for each of its nine names (and names
// taken from the input), then the downloader's two conversions of the value.
//
// Input: three bytes of settings, then the answer's bytes.
//   [0] bits 0 and 1 both set: pad the block after its first line with
//       filler lines of [1] KiB in all, so that the rest of the input lands
//       near the bound
//   [2] the buffer length, in bytes, of one more query with the name taken
//       from the input: the buffer holds that many bytes' worth of characters
//       and a guard character after them; one more than it, the size of the
//       pieces the bytes are fed in
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "HeaderBlockParser.h"
#include "HttpInternal.h"
#include "port/ascii.h"
#include "port/codepage.h"
#include "port/sync.h"
#include "port/wininet.h"

namespace {

using port::detail::CHeaderBlockParser;
using port::detail::HeaderList;

constexpr DWORD kFirstBufferBytes = 256;  // the downloader's first buffer length, in bytes of 2-byte characters

const wchar_t* const kQueryNames[] = {
    L"Result-Num",     L"Result-Uin-List",        L"Result-Nick-List", L"Result-RoomType", L"Result-RoomID",
    L"Result-GroupID", L"Result-nextRequestTime", L"User-ReturnCode",  L"CurTime"};

// The occurrences that a query for this name must find, in order.
std::vector<const std::string*> Matches(const HeaderList& headers, const std::wstring& name)
{
    std::vector<const std::string*> found;
    if (name.empty()) {
        return found;
    }
    for (const auto& [headerName, value] : headers) {
        if (headerName.size() != name.size()) {
            continue;
        }
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            same = port::AsciiLower(static_cast<wchar_t>(static_cast<unsigned char>(headerName[i]))) ==
                   port::AsciiLower(name[i]);
        }
        if (same) {
            found.push_back(&value);
        }
    }
    return found;
}

bool IsIn(std::string_view set, char c)
{
    return set.find(c) != std::string_view::npos;
}

void CheckBlock(const CHeaderBlockParser& parser, std::size_t bytesFed)
{
    using State = CHeaderBlockParser::State;
    const auto state = parser.GetState();
    // Past the block's bound nothing is whole; a refusal for size has passed a bound.
    if (bytesFed > CHeaderBlockParser::kMaxBytes) {
        FUZZ_CHECK(state != State::kReading && state != State::kDone);
    }
    if (state == State::kTooLarge) {
        FUZZ_CHECK(bytesFed > CHeaderBlockParser::kMaxBytes);
    }
    if (state == CHeaderBlockParser::State::kDone) {
        FUZZ_CHECK(parser.Status() >= 100 && parser.Status() <= 999);
        FUZZ_CHECK(parser.Status() >= 200 || parser.Status() == 101);
    }
    for (const auto& [name, value] : parser.Headers()) {
        FUZZ_CHECK(name.find(':') == std::string::npos);
        for (const std::string* text : {&name, &value}) {
            FUZZ_CHECK(text->find('\n') == std::string::npos && text->find('\0') == std::string::npos);
        }
        FUZZ_CHECK(name.empty() ||
                   (!IsIn(port::detail::kLineSpaces, name.front()) && !IsIn(port::detail::kLineSpaces, name.back())));
        FUZZ_CHECK(value.empty() || (!IsIn(port::detail::kValueSpaces, value.front()) &&
                                     !IsIn(port::detail::kValueSpaces, value.back())));
    }
}

// QueryHeader's two conversions: back to the bytes through the ANSI code
// page, then those bytes decoded as UTF-8.
void CheckConversions(const wchar_t* buffer, const std::string& value)
{
    const int cbBytes = WideCharToMultiByte(CP_ACP, 0, buffer, -1, nullptr, 0, nullptr, nullptr);
    // The whole value and its terminator: nothing inside it ends the text early.
    FUZZ_CHECK(cbBytes == static_cast<int>(value.size()) + 1);
    std::vector<char> vecBytes(static_cast<std::size_t>(cbBytes) + 1, '\0');
    FUZZ_CHECK(WideCharToMultiByte(CP_ACP, 0, buffer, -1, vecBytes.data(), cbBytes, nullptr, nullptr) == cbBytes);
    FUZZ_CHECK(std::memcmp(vecBytes.data(), value.data(), value.size()) == 0);

    const int cchValue = MultiByteToWideChar(CP_UTF8, 0, vecBytes.data(), -1, nullptr, 0);
    FUZZ_CHECK(cchValue > 0 && cchValue <= cbBytes);
    std::vector<wchar_t> vecValue(static_cast<std::size_t>(cchValue) + 1, L'\0');
    FUZZ_CHECK(MultiByteToWideChar(CP_UTF8, 0, vecBytes.data(), -1, vecValue.data(), cchValue) == cchValue);
    const std::wstring decoded = vecValue.data();
    FUZZ_CHECK(decoded.size() <= value.size());

    // Text that decoded cleanly encodes back to the very bytes.
    if (decoded.find(L'\xFFFD') == std::wstring::npos && !decoded.empty()) {
        const int cbBack = WideCharToMultiByte(CP_UTF8, 0, decoded.c_str(), static_cast<int>(decoded.size()), nullptr,
                                               0, nullptr, nullptr);
        std::string back(static_cast<std::size_t>(cbBack), '\0');
        WideCharToMultiByte(CP_UTF8, 0, decoded.c_str(), static_cast<int>(decoded.size()), back.data(), cbBack, nullptr,
                            nullptr);
        FUZZ_CHECK(back == value);
    }
}

// One name as the downloader queries it: a first buffer of 256 bytes, and a
// value that does not fit asked for again in a buffer of the size reported.
// Then every further occurrence by index.
void CheckLookup(const HeaderList& headers, const std::wstring& name)
{
    if (name.length() * 2 >= 255) {
        return;  // never queried
    }
    const std::vector<const std::string*> expected = Matches(headers, name);
    for (DWORD index = 0;; ++index) {
        DWORD length = kFirstBufferBytes;
        std::unique_ptr<wchar_t[]> buffer;
        DWORD next = index;
        BOOL ok = FALSE;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const DWORD offered = length;
            buffer = std::make_unique<wchar_t[]>(offered / 2);  // exactly: ASan sees an overrun
            std::fill_n(buffer.get(), offered / 2, L'\0');
            name.copy(buffer.get(), name.size());
            next = index;
            ok = port::detail::QueryCustomHeader(&headers, buffer.get(), &length, &next);
            const DWORD error = ok ? 0 : GetLastError();
            if (index >= expected.size()) {
                FUZZ_CHECK(!ok && error == ERROR_HTTP_HEADER_NOT_FOUND);
                FUZZ_CHECK(length == offered && next == index);
                return;
            }
            const std::size_t needed = (expected[index]->size() + 1) * 2;
            if (needed <= offered) {
                FUZZ_CHECK(ok);
                break;
            }
            // Only the first, fixed buffer can be too small; the size it
            // reports is enough.
            FUZZ_CHECK(attempt == 0);
            FUZZ_CHECK(!ok && error == ERROR_INSUFFICIENT_BUFFER);
            FUZZ_CHECK(length == needed && next == index);
        }
        const std::string& value = *expected[index];
        FUZZ_CHECK(length == value.size() * 2 && next == index + 1);
        for (std::size_t i = 0; i < value.size(); ++i) {
            FUZZ_CHECK(buffer[i] == static_cast<wchar_t>(static_cast<unsigned char>(value[i])));
        }
        FUZZ_CHECK(buffer[value.size()] == L'\0');
        CheckConversions(buffer.get(), value);
    }
}

// Any buffer length: the name must be terminated within it, and the value
// with its terminator must fit, or nothing is written.
void CheckOddLength(const HeaderList& headers, const std::wstring& name, DWORD bytes)
{
    const std::size_t chars = bytes / 2;
    auto buffer = std::make_unique<wchar_t[]>(chars + 1);  // +1: never empty; the last one is a guard
    std::fill_n(buffer.get(), chars + 1, L'\0');
    name.copy(buffer.get(), std::min(name.size(), chars));
    buffer[chars] = L'#';
    DWORD length = bytes;
    const BOOL ok = port::detail::QueryCustomHeader(&headers, buffer.get(), &length, nullptr);
    FUZZ_CHECK(buffer[chars] == L'#');
    if (name.size() >= chars) {
        FUZZ_CHECK(!ok && GetLastError() == ERROR_INVALID_PARAMETER);
        return;
    }
    const std::vector<const std::string*> expected = Matches(headers, name);
    if (expected.empty()) {
        FUZZ_CHECK(!ok && GetLastError() == ERROR_HTTP_HEADER_NOT_FOUND);
    } else if (expected[0]->size() + 1 > chars) {
        FUZZ_CHECK(!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER);
        FUZZ_CHECK(length == (expected[0]->size() + 1) * 2);
    } else {
        FUZZ_CHECK(ok && length == expected[0]->size() * 2);
    }
}

std::wstring SwapCase(const std::string& text)
{
    std::wstring out;
    for (char c : text) {
        wchar_t w = static_cast<unsigned char>(c);
        if (w >= L'a' && w <= L'z') {
            w -= L'a' - L'A';
        } else if (w >= L'A' && w <= L'Z') {
            w += L'a' - L'A';
        }
        out.push_back(w);
    }
    return out;
}

std::wstring FromUtf8(const std::string& text)
{
    if (text.empty()) {
        return std::wstring();
    }
    int chars = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(chars), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), chars);
    return out.substr(0, out.find(L'\0'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3) {
        return 0;
    }
    // One input in four: a padded block costs the parser a pass over up to
    // 256 KiB, and most findings need no padding.
    const bool pad = (data[0] & 3) == 3;
    const std::size_t padBytes = static_cast<std::size_t>(data[1]) * 1024;
    const DWORD queryBytes = data[2];
    const std::string answer(reinterpret_cast<const char*>(data) + 3, size - 3);

    // Lines as libcurl hands them over: each with its line end, the last one
    // perhaps without; none once the callback has refused one.
    CHeaderBlockParser parser;
    std::size_t bytesFed = 0;
    std::string stream;  // every byte fed, padding included
    // A line fed without its end, with lines after it (the padding after a
    // first line that had none), is a line to libcurl but not in the bytes.
    bool bLinesEnded = true;
    auto feed = [&](const char* line, std::size_t length) {
        if (!stream.empty() && stream.back() != '\n') {
            bLinesEnded = false;
        }
        stream.append(line, length);
        if (parser.GetState() != CHeaderBlockParser::State::kReading) {
            return;
        }
        bytesFed += length;
        parser.Feed(line, length);
    };
    std::string lastLine;
    bool first = true;
    for (std::size_t pos = 0; pos < answer.size();) {
        std::size_t end = answer.find('\n', pos);
        end = end == std::string::npos ? answer.size() : end + 1;
        feed(answer.data() + pos, end - pos);
        lastLine.assign(answer, pos, end - pos);
        pos = end;
        if (first && pad) {
            // Lines of 4 KiB, each under a name of its own: the lookup of the
            // first header's name below then converts one short value, not
            // every filler line; converting a quarter megabyte for every
            // padded input held the target to a few thousand inputs a run.
            // Long values come from the input itself.
            std::size_t index = 0;
            for (std::size_t left = padBytes; left > 0; ++index) {
                const std::string name = "X-Fill-" + std::to_string(index) + ": ";
                const std::size_t length = std::min<std::size_t>(left, 4 * 1024);
                const std::size_t filler = length > name.size() + 2 ? length - name.size() - 2 : 0;
                const std::string line = name + std::string(filler, 'f') + "\r\n";
                feed(line.data(), line.size());
                left -= std::min(left, line.size());
            }
        }
        first = false;
    }
    CheckBlock(parser, bytesFed);

    // The same bytes in pieces of any size: the same verdict and fields, and
    // what was taken ends where the block does.
    CHeaderBlockParser pieces;
    const std::size_t pieceBytes = std::size_t{queryBytes} + 1;
    std::size_t taken = 0;
    for (std::size_t pos = 0; pos < stream.size(); pos += pieceBytes) {
        const std::size_t length = std::min(pieceBytes, stream.size() - pos);
        const std::size_t took = pieces.FeedBytes(stream.data() + pos, length);
        FUZZ_CHECK(took <= length);
        taken += took;
        if (took < length) {
            FUZZ_CHECK(pieces.GetState() != CHeaderBlockParser::State::kReading);
            break;
        }
    }
    // A last line without its end is a line to libcurl, and still a part of
    // one to the byte-fed parser: the two agree on every block whose lines
    // all ended, and on every block the byte-fed parser settled.
    if (bLinesEnded &&
        (stream.empty() || stream.back() == '\n' || pieces.GetState() != CHeaderBlockParser::State::kReading)) {
        FUZZ_CHECK(pieces.GetState() == parser.GetState());
        if (parser.GetState() != CHeaderBlockParser::State::kInvalid) {
            FUZZ_CHECK(pieces.Status() == parser.Status() && pieces.Headers() == parser.Headers());
        }
        if (parser.GetState() == CHeaderBlockParser::State::kDone) {
            FUZZ_CHECK(taken == bytesFed && stream[taken - 1] == '\n');
        }
    }

    // A settled block takes nothing more.
    const auto settled = parser.GetState();
    if (settled != CHeaderBlockParser::State::kReading) {
        const std::size_t count = parser.Headers().size();
        FUZZ_CHECK(parser.Feed("X-After: 1\r\n", 12) == settled && parser.Headers().size() == count);
    }

    const HeaderList& headers = parser.Headers();
    for (const wchar_t* name : kQueryNames) {
        CheckLookup(headers, name);
    }
    while (!lastLine.empty() && (lastLine.back() == '\n' || lastLine.back() == '\r')) {
        lastLine.pop_back();
    }
    const std::wstring inputName = FromUtf8(lastLine.substr(0, lastLine.find(':')));
    CheckLookup(headers, inputName);
    CheckOddLength(headers, inputName, queryBytes);
    if (!headers.empty()) {
        CheckLookup(headers, SwapCase(headers.front().first));
    }
    return 0;
}
