// The custom-header lookup driven without a socket, with the inputs that the
// fuzz targets turned up (the header grammar's: http_grammar_test).
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../platform/src/posix/HttpInternal.h"
#include "port/sync.h"
#include "port/wininet.h"

using port::detail::HeaderList;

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
