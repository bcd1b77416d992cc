// Code-page conversion: Latin-1 as the ANSI code page, and UTF-8.
#include <cstring>
#include <cwchar>
#include <string>
#include <type_traits>

#include "../shared/CoreInternal.h"
#include "port/codepage.h"
#include "port/sync.h"

namespace {
constexpr wchar_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char c)
{
    return c >= 0x80 && c <= 0xBF;
}

// Surrogates, U+D800 to U+DFFF, are code points but no scalar values, and UTF-8 may not carry
// them.
bool IsScalarValue(std::uint32_t cp)
{
    return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

// Writes one to four bytes, the lead byte holding the top bits and each later byte six more.
// U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC. A value
// that is no scalar goes out as U+FFFD, the bytes EF BF BD.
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

// Fails with ERROR_INSUFFICIENT_BUFFER, as the platform does, when the output
// cannot hold everything; a size of 0 asks for the size needed.
template <typename Char, typename Text>
int CopyOut(const Text& text, Char* dst, int cchDst)
{
    // Counted in units of Char, not bytes. The limit check keeps the casts to int below from
    // overflowing.
    const std::size_t needed = text.size();
    if (needed > static_cast<std::size_t>(INT32_MAX)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    if (cchDst == 0) {
        return static_cast<int>(needed);
    }
    if (needed > static_cast<std::size_t>(cchDst)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // No terminator is added: the output ends in a zero only if the converted source length took
    // one in.
    std::memcpy(dst, text.data(), needed * sizeof(Char));
    return static_cast<int>(needed);
}
}  // namespace

namespace port::detail {
// Never fails: malformed input turns into U+FFFD. The bytes E2 28 A1 give three characters: E2 is
// broken by 28 and replaced, 28 is then read as '(', and A1 is replaced as a stray trail byte.
std::wstring DecodeUtf8(const char* text, std::size_t length)
{
    std::wstring out;
    // Enough for any input, as each character appended uses up at least one byte.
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
        // C0 and C1 are left out because they could only begin overlong forms of values below
        // 0x80.
        if (lead >= 0xC2 && lead <= 0xDF) {
            trail = 1;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            trail = 2;
            cp = lead & 0x0F;
            // After E0 a second byte below A0 would encode less than U+0800; after ED one above 9F
            // would give a surrogate.
            if (lead == 0xE0) {
                lo = 0xA0;
            } else if (lead == 0xED) {
                hi = 0x9F;
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            trail = 3;
            cp = lead & 0x07;
            // After F0 a second byte below 90 would encode less than U+10000; after F4 one above
            // 8F would pass U+10FFFF.
            if (lead == 0xF0) {
                lo = 0x90;
            } else if (lead == 0xF4) {
                hi = 0x8F;
            }
        } else {
            // A lone trail byte, C0, C1 or F5 to FF: each is replaced on its own, and reading
            // resumes at the next byte.
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < trail; ++k, ++j) {
            // The narrowed range applies to the second byte only. Running out of input counts as a
            // break too, so a sequence cut off at the end gives one replacement.
            const bool inRange = j < length && (k == 0 ? (p[j] >= lo && p[j] <= hi) : IsContinuation(p[j]));
            if (!inRange) {
                ok = false;
                break;
            }
            // For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (p[j] & 0x3F);
        }
        // A broken sequence is replaced once, up to (not including) the byte
        // that broke it, which then starts afresh.
        out += ok ? static_cast<wchar_t>(cp) : kReplacement;
        // j is at least i + 1 here, so the loop moves forward even when the second byte is wrong.
        i = j;
    }
    return out;
}

std::string EncodeUtf8(const wchar_t* text, std::size_t length)
{
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        // Each wchar_t is taken as a whole code point; surrogate halves are not joined, so each
        // half becomes its own U+FFFD.
        AppendUtf8(out, static_cast<std::uint32_t>(text[i]));
    }
    return out;
}
}  // namespace port::detail

int WideCharToMultiByte(UINT codePage, DWORD /*flags*/, LPCWSTR src, int cchSrc, LPSTR dst, int cbDst,
                        LPCSTR defaultChar, BOOL* usedDefaultChar)
{
    // A null destination is accepted only together with size 0, the query for the needed size. Of
    // the negative source lengths only -1, terminated text, is allowed.
    if (src == nullptr || cchSrc == 0 || cchSrc < -1 || cbDst < 0 || (dst == nullptr && cbDst != 0) ||
        (dst != nullptr && reinterpret_cast<const void*>(dst) == reinterpret_cast<const void*>(src))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminator is converted as well and counts in the result: L"ab" returns 3.
    const std::size_t length = cchSrc == -1 ? std::wcslen(src) + 1 : static_cast<std::size_t>(cchSrc);
    std::string out;
    if (codePage == CP_ACP) {
        const char fallback = defaultChar != nullptr ? *defaultChar : '?';
        bool used = false;
        out.reserve(length);
        for (std::size_t i = 0; i < length; ++i) {
            // Through the unsigned type of the same width: a negative wchar_t
            // is no Latin-1 unit either way, but says so without a sign.
            const auto cu = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(src[i]));
            // U+00E9 becomes the byte E9, while U+20AC becomes the fallback and sets used.
            if (cu <= 0xFF) {
                out += static_cast<char>(cu);
            } else {
                out += fallback;
                used = true;
            }
        }
        // Reported before the copy, so the caller gets it for a size query or a too small buffer
        // as well.
        if (usedDefaultChar != nullptr) {
            *usedDefaultChar = used ? TRUE : FALSE;
        }
    } else if (codePage == CP_UTF8) {
        // UTF-8 has no default character; asking for one is a caller error.
        if (defaultChar != nullptr || usedDefaultChar != nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        out = port::detail::EncodeUtf8(src, length);
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return CopyOut(out, dst, cbDst);
}

int MultiByteToWideChar(UINT codePage, DWORD /*flags*/, LPCSTR src, int cbSrc, LPWSTR dst, int cchDst)
{
    if (src == nullptr || cbSrc == 0 || cbSrc < -1 || cchDst < 0 || (dst == nullptr && cchDst != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // As in the other direction, -1 takes in the terminator, while an explicit length converts
    // just those bytes.
    const std::size_t length = cbSrc == -1 ? std::strlen(src) + 1 : static_cast<std::size_t>(cbSrc);
    std::wstring out;
    if (codePage == CP_ACP) {
        out.reserve(length);
        for (std::size_t i = 0; i < length; ++i) {
            // Going through unsigned char keeps E9 at U+00E9; a signed char would be widened to a
            // negative value.
            out += static_cast<wchar_t>(static_cast<unsigned char>(src[i]));
        }
    } else if (codePage == CP_UTF8) {
        out = port::detail::DecodeUtf8(src, length);
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The returned count and cchDst are in wide characters, not bytes.
    return CopyOut(out, dst, cchDst);
}
