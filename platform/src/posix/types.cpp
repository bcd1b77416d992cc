// GUID comparison and length-prefixed wide strings.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>

#include "port/types.h"

bool operator==(const GUID& a, const GUID& b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof(a.Data4)) == 0;
}

namespace {
// The byte length sits right before the first character, as callers that read
// the prefix expect.
using BstrPrefix = std::uint32_t;

std::uint32_t* PrefixOf(BSTR bstr)
{
    return reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(bstr) - sizeof(BstrPrefix));
}
}  // namespace

// Allocates the prefix, the text and a terminator as one block and returns the address just past
// the prefix, so the result goes back through SysFreeString and not through free. With a null pch
// the text is cch zeros; otherwise cch characters are copied, embedded zeros included.
BSTR SysAllocStringLen(const wchar_t* pch, UINT cch)
{
    // Keeps the whole block, prefix and terminator included, within what 32 bits can count: with a
    // 4-byte wchar_t the limit is 1073741821 characters.
    constexpr std::size_t maxChars = (std::numeric_limits<BstrPrefix>::max() - sizeof(BstrPrefix)) / sizeof(wchar_t) -
                                     1;
    if (cch > maxChars) {
        return nullptr;
    }
    const std::size_t bytes = sizeof(BstrPrefix) + (static_cast<std::size_t>(cch) + 1) * sizeof(wchar_t);
    char* block = static_cast<char*>(std::malloc(bytes));
    if (block == nullptr) {
        return nullptr;
    }
    *reinterpret_cast<BstrPrefix*>(block) = static_cast<BstrPrefix>(cch * sizeof(wchar_t));
    BSTR text = reinterpret_cast<BSTR>(block + sizeof(BstrPrefix));
    if (pch != nullptr) {
        std::wmemcpy(text, pch, cch);
    } else {
        std::wmemset(text, L'\0', cch);
    }
    text[cch] = L'\0';
    return text;
}

BSTR SysAllocString(const wchar_t* psz)
{
    if (psz == nullptr) {
        return nullptr;
    }
    const std::size_t len = std::wcslen(psz);
    // Without this check the cast below would cut the length and return a shortened string as a
    // success.
    if (len > std::numeric_limits<UINT>::max()) {
        return nullptr;
    }
    return SysAllocStringLen(psz, static_cast<UINT>(len));
}

void SysFreeString(BSTR bstr)
{
    if (bstr != nullptr) {
        std::free(PrefixOf(bstr));
    }
}

UINT SysStringLen(BSTR bstr)
{
    // The prefix counts bytes, so 12 means 3 characters when wchar_t has 4 bytes; embedded zeros
    // are counted too.
    return bstr == nullptr ? 0 : *PrefixOf(bstr) / sizeof(wchar_t);
}
