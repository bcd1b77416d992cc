// Text rules of the wire, which hold whatever the locale: ASCII case folding
// (header names, schemes, host names), trimming, and percent escapes. Narrow
// text is bytes: a byte compares as the code unit of the same value, as the
// layer's code page maps it. Header-only, like port/decimal.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace port {

template <class Ch>
constexpr Ch AsciiLower(Ch ch)
{
    return ch >= Ch('A') && ch <= Ch('Z') ? static_cast<Ch>(ch - Ch('A') + Ch('a')) : ch;
}

inline std::string AsciiLower(std::string text)
{
    for (char& ch : text) {
        ch = AsciiLower(ch);
    }
    return text;
}

namespace detail {
template <class Ch>
std::basic_string_view<Ch> TextView(std::basic_string_view<Ch> text)
{
    return text;
}
template <class Ch>
std::basic_string_view<Ch> TextView(const std::basic_string<Ch>& text)
{
    return text;
}
template <class Ch>
std::basic_string_view<Ch> TextView(const Ch* pszText)
{
    return pszText;
}
}  // namespace detail

// Equal but for the case of ASCII letters; the two texts (strings, views or
// literals) may be of different character types.
template <class A, class B>
bool EqualsNoCaseAscii(const A& a, const B& b)
{
    const auto va = detail::TextView(a);
    const auto vb = detail::TextView(b);
    if (va.size() != vb.size()) {
        return false;
    }
    const auto unit = [](auto ch) {
        if constexpr (sizeof(ch) == 1) {
            return static_cast<wchar_t>(static_cast<unsigned char>(ch));
        } else {
            return static_cast<wchar_t>(ch);
        }
    };
    for (std::size_t i = 0; i < va.size(); ++i) {
        if (AsciiLower(unit(va[i])) != AsciiLower(unit(vb[i]))) {
            return false;
        }
    }
    return true;
}

// The text without what bIsSpace calls white space at either end.
template <class Ch, class IsSpace>
std::basic_string_view<Ch> Trim(std::basic_string_view<Ch> text, IsSpace bIsSpace)
{
    while (!text.empty() && bIsSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && bIsSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The text without the characters of spaces at either end.
inline std::string_view Trim(std::string_view text, std::string_view spaces)
{
    return Trim(text, [spaces](char ch) { return spaces.find(ch) != std::string_view::npos; });
}

// The value of a hexadecimal digit, -1 for any other character.
template <class Ch>
constexpr int HexDigitValue(Ch ch)
{
    if (ch >= Ch('0') && ch <= Ch('9')) {
        return static_cast<int>(ch - Ch('0'));
    }
    if (ch >= Ch('a') && ch <= Ch('f')) {
        return static_cast<int>(ch - Ch('a')) + 10;
    }
    if (ch >= Ch('A') && ch <= Ch('F')) {
        return static_cast<int>(ch - Ch('A')) + 10;
    }
    return -1;
}

// Whether a URL carries byte as it is: printable ASCII but for the characters
// that no part of a URL may hold. Every other byte is percent-escaped by the
// layer before a URL goes to its parser or onto the wire.
constexpr bool IsKeptInUrl(unsigned char byte)
{
    if (byte <= 0x20 || byte >= 0x7F) {
        return false;
    }
    switch (byte) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
        return false;
    default:
        return true;
    }
}

// Appends "%XX", upper-case hexadecimal, as URLs carry a byte they may not hold.
inline void AppendPercentEscape(std::string& out, unsigned char byte)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
}

}  // namespace port
