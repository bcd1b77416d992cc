// The layer's one UTF-8 decoder and encoder, the same on both systems: a wide
// character is a UTF-32 unit on Linux and a UTF-16 unit on Windows, and the
// text is the same either way. The system's own conversions are not used for
// this: Windows, Wine and glibc each replace broken sequences in their own way.
//
// A broken sequence becomes U+FFFD once for each of its maximal subparts, as
// Unicode recommends (chapter 3, "U+FFFD Substitution of Maximal Subparts"):
// the longest start of a well-formed sequence is replaced once, and the byte
// that broke it starts afresh.
#include <cstdint>
#include <string>
#include <type_traits>

#include "CoreInternal.h"

namespace port::detail {

namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;
constexpr bool kUtf16 = sizeof(wchar_t) == 2;

bool IsContinuation(unsigned char c)
{
    return c >= 0x80 && c <= 0xBF;
}

bool IsScalarValue(std::uint32_t cp)
{
    return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

void AppendWide(std::wstring& out, std::uint32_t cp)
{
    if (kUtf16 && cp >= 0x10000) {
        cp -= 0x10000;
        out += static_cast<wchar_t>(0xD800 + (cp >> 10));
        out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
        out += static_cast<wchar_t>(cp);
    }
}

void AppendUtf8(std::string& out, std::uint32_t cp)
{
    if (!IsScalarValue(cp)) {
        cp = kReplacement;
    }
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::wstring DecodeUtf8(const char* text, std::size_t length)
{
    std::wstring out;
    out.reserve(length);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    while (i < length) {
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            out += static_cast<wchar_t>(lead);
            ++i;
            continue;
        }
        // Trail count and the range allowed for the second byte, which is
        // where overlong forms, surrogates and values past U+10FFFF show.
        int trail = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        std::uint32_t cp = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            trail = 1;
            cp = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            trail = 2;
            cp = lead & 0x0Fu;
            if (lead == 0xE0) {
                lo = 0xA0;
            } else if (lead == 0xED) {
                hi = 0x9F;
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            trail = 3;
            cp = lead & 0x07u;
            if (lead == 0xF0) {
                lo = 0x90;
            } else if (lead == 0xF4) {
                hi = 0x8F;
            }
        } else {
            out += static_cast<wchar_t>(kReplacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < trail; ++k, ++j) {
            const bool inRange = j < length && (k == 0 ? (p[j] >= lo && p[j] <= hi) : IsContinuation(p[j]));
            if (!inRange) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (p[j] & 0x3Fu);
        }
        AppendWide(out, ok ? cp : kReplacement);
        i = j;
    }
    return out;
}

std::string EncodeUtf8(const wchar_t* text, std::size_t length)
{
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        auto cp = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i]));
        // A surrogate pair of UTF-16 is one character; a lone half is none.
        if (kUtf16 && cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length) {
            const auto low = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i + 1]));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        AppendUtf8(out, cp);
    }
    return out;
}

}  // namespace port::detail
