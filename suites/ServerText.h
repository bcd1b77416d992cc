// Text that came from a server (header values, nicknames) is escaped before it
// reaches the console: a carriage return or line feed in it would forge lines
// of our own, such as a verdict, and escape sequences would retitle or clear
// the terminal. Control characters become "\xHH", two upper-case hex digits of
// the code point: U+0000-U+001F except tab, U+007F and the C1 range
// U+0080-U+009F (some terminals act on those as well). Everything else,
// Chinese text and backslashes included, prints as it is, so that a clean
// value prints exactly as before; a literal "\x1B" in server text therefore
// reads the same as an escaped ESC, which is harmless on the console. The
// stored values stay as received: only what is printed is escaped.
#pragma once

#include <string>

inline bool IsConsoleControl(wchar_t ch)
{
    const auto uCode = static_cast<unsigned long>(ch);
    return (uCode < 0x20 && ch != L'\t') || (uCode >= 0x7F && uCode <= 0x9F);
}

inline std::wstring EscapeServerText(const std::wstring& strText)
{
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    std::wstring strOut;
    strOut.reserve(strText.size());
    for (const wchar_t ch : strText) {
        if (!IsConsoleControl(ch)) {
            strOut += ch;
            continue;
        }
        const auto uCode = static_cast<unsigned long>(ch);
        strOut += L"\\x";
        strOut += kHex[(uCode >> 4) & 0xF];
        strOut += kHex[uCode & 0xF];
    }
    return strOut;
}
