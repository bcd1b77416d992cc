// The header block parser and the custom-header lookup driven without a
// socket, with the inputs that the fuzz targets turned up. libcurl stops some
// of these bytes before they reach the parser; the parser must not depend on it.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../platform/src/posix/HttpInternal.h"
#include "port/sync.h"
#include "port/wininet.h"

using port::detail::CHeaderBlockParser;
using port::detail::HeaderList;
using State = CHeaderBlockParser::State;

namespace {

// Feeds the lines as libcurl does and stops once the block is settled.
CHeaderBlockParser Parse(const std::vector<std::string>& lines)
{
    CHeaderBlockParser parser;
    for (const std::string& line : lines) {
        if (parser.Feed(line.data(), line.size()) != State::kReading) {
            break;
        }
    }
    return parser;
}

struct BlockCase {
    const char* name;
    std::vector<std::string> lines;
    State state;
    int status = 0;
    HeaderList headers = {};
};

}  // namespace

TEST(HeaderBlockParser, Table)
{
    using namespace std::string_literals;
    const BlockCase cases[] = {
        // Found by fuzz_headers: a NUL cut the value short once it was wide
        // text, so the stored value was not the header's.
        {"NulInAValue", {"HTTP/1.1 200 OK\r\n", "Result-Num: 3\0 9\r\n"s, "\r\n"}, State::kInvalid},
        {"NulInTheStatusLine", {"HTTP/1.1 200 \0K\r\n"s}, State::kInvalid},
        // Found by fuzz_headers: "020" passed for a status code and ended the block.
        {"StatusBelow100", {"HTTP/1. 020 0OK\n", "X: 1\n", "\n"}, State::kInvalid},
        {"StatusWithLetters", {"HTTP/1.1 2x0 OK\r\n"}, State::kInvalid},
        {"NotHttp", {"SSH-2.0-OpenSSH_9.2\r\n"}, State::kInvalid},
        {"Ordinary",
         {"HTTP/1.1 404 Not Found\r\n", "Result-Num:  3 \r\n", "\r\n"},
         State::kDone,
         404,
         {{"Result-Num", "3"}}},
        {"BareLineEnds", {"HTTP/1.0 200 OK\n", "A: 1\n", "\n"}, State::kDone, 200, {{"A", "1"}}},
        {"InterimAnswerIsDropped",
         {"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "B: 2\r\n", "\r\n"},
         State::kDone,
         200,
         {{"B", "2"}}},
        {"SwitchingProtocolsIsFinal",
         {"HTTP/1.1 101 Switching\r\n", "U: x\r\n", "\r\n"},
         State::kDone,
         101,
         {{"U", "x"}}},
        {"FoldedValue",
         {"HTTP/1.1 200 OK\r\n", "F: first\r\n", "  second \r\n", "\tthird\r\n", "\r\n"},
         State::kDone,
         200,
         {{"F", "first second third"}}},
        {"EndsBeforeTheBlankLine", {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "A"}, State::kReading, 200, {{"A", "1"}}},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        CHeaderBlockParser parser = Parse(c.lines);
        EXPECT_EQ(parser.GetState(), c.state);
        if (c.state == State::kInvalid) {
            continue;
        }
        EXPECT_EQ(parser.Status(), c.status);
        EXPECT_EQ(parser.Headers(), c.headers);
    }
}

TEST(HeaderBlockParser, BoundIsExactAndASettledBlockTakesNothingMore)
{
    // Status line, filler lines and the blank line: exactly the bound in all.
    const std::string status = "HTTP/1.1 200 OK\r\n";
    std::vector<std::string> lines{status};
    std::size_t total = status.size() + 2;
    while (total < CHeaderBlockParser::kMaxBytes) {
        const std::size_t length = std::min<std::size_t>(CHeaderBlockParser::kMaxBytes - total, 60000);
        lines.push_back("X: " + std::string(length - 5, 'v') + "\r\n");
        total += length;
    }
    ASSERT_EQ(total, CHeaderBlockParser::kMaxBytes);
    std::vector<std::string> atBound = lines;
    atBound.push_back("\r\n");
    CHeaderBlockParser parser = Parse(atBound);
    EXPECT_EQ(parser.GetState(), State::kDone);
    EXPECT_EQ(parser.Feed("Y: 1\r\n", 6), State::kDone);
    EXPECT_EQ(parser.Headers().size(), lines.size() - 1);

    std::vector<std::string> overBound = lines;
    overBound.push_back("\r\r\n");  // one byte more, and libcurl reads it as the blank line too
    EXPECT_EQ(Parse(overBound).GetState(), State::kTooLarge);
}

TEST(QueryCustomHeader, OddLengthsRoundDownToWholeCharacters)
{
    const HeaderList headers{{"CurTime", std::string(127, '7')}};
    struct LengthCase {
        DWORD bytes;
        DWORD error;  // 0: found
        DWORD lengthAfter;
    };
    const LengthCase cases[] = {
        {257, 0, 254},  // room for 128 characters: 127 and the terminator
        {256, 0, 254},
        {255, ERROR_INSUFFICIENT_BUFFER, 256},  // 127 characters: the terminator does not fit
        {16, ERROR_INSUFFICIENT_BUFFER, 256},
        {15, ERROR_INVALID_PARAMETER, 15},  // the name itself is not terminated within 7 characters
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::vector<wchar_t> buffer(c.bytes / 2 + 4, L'#');
        std::fill_n(buffer.begin(), c.bytes / 2, L'\0');
        std::wstring(L"curtime").copy(buffer.data(), std::min<std::size_t>(7, c.bytes / 2));
        DWORD length = c.bytes;
        BOOL ok = port::detail::QueryCustomHeader(&headers, buffer.data(), &length, nullptr);
        EXPECT_EQ(ok ? 0u : GetLastError(), c.error);
        EXPECT_EQ(length, c.lengthAfter);
        for (std::size_t i = c.bytes / 2; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], L'#') << "written past the buffer";
        }
    }

    // The name is checked before the answer: a request without one reports its state.
    wchar_t name[16] = L"CurTime";
    DWORD length = 32;  // 16 characters of 2 bytes
    EXPECT_FALSE(port::detail::QueryCustomHeader(nullptr, name, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
}
