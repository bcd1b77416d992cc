// The one set of white space that text is trimmed of (the common library's
// CZRStringW::Trim and number conversion, the room parser), the same on both
// systems. The C run-time's iswspace is not: Windows' takes U+00A0 NO-BREAK
// SPACE for white space and glibc's does not, so a room list of U+00A0 and
// "null" was an empty room on one system and a failure on the other.
#pragma once

#include <cstdint>
#include <type_traits>

namespace port {

// Unicode's White_Space property: the ASCII controls TAB, LF, VT, FF and CR,
// SPACE, NEXT LINE, the no-break spaces, and the spaces of the General
// Punctuation block and of CJK text. Nothing else, whatever the locale.
constexpr bool IsWhiteSpaceCodePoint(std::uint32_t cp)
{
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

constexpr bool IsWhiteSpace(wchar_t ch)
{
    return IsWhiteSpaceCodePoint(static_cast<std::make_unsigned_t<wchar_t>>(ch));
}

// Of narrow (UTF-8) text only the ASCII members are whole characters.
constexpr bool IsWhiteSpace(char ch)
{
    const auto byte = static_cast<unsigned char>(ch);
    return byte < 0x80 && IsWhiteSpaceCodePoint(byte);
}

}  // namespace port
