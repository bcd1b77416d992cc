// The one decoder of a captured header value. The platform hands a value out
// as one wide character per byte, through the ANSI code page; this turns it
// back into those bytes and decodes them as the UTF-8 they are on the wire.
// Header-only, so that a fuzz target can drive the very same conversions.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "port/codepage.h"

// False when either conversion fails; strValue is then untouched. A value
// stops at its first terminator, as the platform's buffer does.
inline bool DecodeHeaderValue(const wchar_t* pszRaw, std::wstring& strValue)
{
    // ASCII text, what nearly every value is, comes through both conversions
    // as it went in: every code page keeps it, and so does UTF-8.
    std::size_t cchRaw = 0;
    while (pszRaw[cchRaw] != L'\0' && static_cast<unsigned>(pszRaw[cchRaw]) < 0x80) {
        ++cchRaw;
    }
    if (pszRaw[cchRaw] == L'\0') {
        strValue.assign(pszRaw, cchRaw);
        return true;
    }

    const int cbBytes = WideCharToMultiByte(CP_ACP, 0, pszRaw, -1, nullptr, 0, nullptr, nullptr);
    if (cbBytes <= 0) {
        return false;
    }
    std::vector<char> vecBytes(static_cast<std::size_t>(cbBytes) + 1, '\0');
    if (WideCharToMultiByte(CP_ACP, 0, pszRaw, -1, vecBytes.data(), cbBytes, nullptr, nullptr) <= 0) {
        return false;
    }

    const int cchValue = MultiByteToWideChar(CP_UTF8, 0, vecBytes.data(), -1, nullptr, 0);
    if (cchValue <= 0) {
        return false;
    }
    std::vector<wchar_t> vecValue(static_cast<std::size_t>(cchValue) + 1, L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, vecBytes.data(), -1, vecValue.data(), cchValue) <= 0) {
        return false;
    }
    strValue = vecValue.data();
    return true;
}
