// Text that came from outside (server headers, nicknames, paths, settings,
// environment entries) is escaped by this one function before it reaches the
// console, an error line or the report: a carriage return or line feed in it
// would forge lines of our own, such as a verdict, and escape sequences would
// retitle or clear the terminal. Control characters become "\xHH", two
// upper-case hex digits of the code point: U+0000-U+001F except tab, U+007F
// and the C1 range U+0080-U+009F (some terminals act on those as well).
// Characters that end a line for Unicode-aware readers (U+2028, U+2029; U+0085
// is C1) or reorder how a line displays (the bidirectional marks, embeddings,
// overrides and isolates) become "\uHHHH": a nickname must not pass off a
// forged verdict line, nor reverse a real one on the screen. For
// the report, code points that XML 1.0 cannot carry (surrogates, U+FFFE,
// U+FFFF, beyond U+10FFFF) become "\uHHHH" as well, and line feeds may stay.
// Everything else, Chinese text and backslashes included, stays as it is, so
// that a clean value prints exactly as received.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "port/crt.h"

namespace port {

enum class EEscapeFor {
    Console,  // one line: every control character escaped
    Report,   // XML text: line feeds kept, what XML 1.0 cannot hold escaped
};

inline bool IsConsoleControl(wchar_t ch)
{
    const unsigned long uCode = static_cast<std::make_unsigned_t<wchar_t>>(ch);
    return (uCode < 0x20 && ch != L'\t') || (uCode >= 0x7F && uCode <= 0x9F);
}

inline bool IsLineOrBidiControl(wchar_t ch)
{
    const unsigned long uCode = static_cast<std::make_unsigned_t<wchar_t>>(ch);
    return uCode == 0x200E || uCode == 0x200F || uCode == 0x2028 || uCode == 0x2029 ||
           (uCode >= 0x202A && uCode <= 0x202E) || (uCode >= 0x2066 && uCode <= 0x2069);
}

inline std::wstring EscapeOutsideText(std::wstring_view text, EEscapeFor eFor = EEscapeFor::Console)
{
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    std::wstring strOut;
    strOut.reserve(text.size());
    for (const wchar_t ch : text) {
        const unsigned long uCode = static_cast<std::make_unsigned_t<wchar_t>>(ch);
        const bool bReport = eFor == EEscapeFor::Report;
        const bool bNotXml = (uCode >= 0xD800 && uCode <= 0xDFFF) || uCode == 0xFFFE || uCode == 0xFFFF ||
                             uCode > 0x10FFFF;
        const bool bEscape = (IsConsoleControl(ch) && !(bReport && ch == L'\n')) || IsLineOrBidiControl(ch) ||
                             (bReport && bNotXml);
        if (!bEscape) {
            strOut += ch;
            continue;
        }
        const int nDigits = uCode > 0xFF ? 4 : 2;
        strOut += nDigits == 4 ? L"\\u" : L"\\x";
        for (int nShift = (nDigits - 1) * 4; nShift >= 0; nShift -= 4) {
            strOut += kHex[(uCode >> nShift) & 0xF];
        }
    }
    return strOut;
}

// The same for UTF-8 text (settings, paths, environment entries).
inline std::string EscapeOutsideText(std::string_view utf8, EEscapeFor eFor = EEscapeFor::Console)
{
    return crt::ToUtf8(EscapeOutsideText(crt::FromUtf8(std::string(utf8)), eFor));
}

}  // namespace port
