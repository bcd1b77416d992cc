// Code-page conversion: Latin-1 as the ANSI code page, and UTF-8 through
// the layer's one decoder and encoder (shared/utf8.cpp).
#include <cstring>
#include <cwchar>
#include <string>
#include <type_traits>

#include "../shared/CoreInternal.h"
#include "port/codepage.h"
#include "port/sync.h"

namespace {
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
