// Small helpers that several test files share.
#pragma once

#include <string>

namespace shdtest {

// ASCII (or Latin-1) bytes as wide text, one character per byte: how the
// HTTP layer hands header bytes to its callers.
inline std::wstring Wide(const std::string& strBytes)
{
    std::wstring strWide;
    strWide.reserve(strBytes.size());
    for (unsigned char c : strBytes) {
        strWide.push_back(static_cast<wchar_t>(c));
    }
    return strWide;
}

}  // namespace shdtest
