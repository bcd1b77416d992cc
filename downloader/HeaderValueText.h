// The one decoder of a captured header value. The platform hands a value out
// as one wide character per byte, through the ANSI code page; this turns it
// back into those bytes and decodes them as the UTF-8 they are on the wire,
// through the layer's UTF-8 decoder on both systems.
// Header-only, so that a fuzz target can drive the very same conversions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "port/ascii.h"
#include "port/codepage.h"
#include "port/crt.h"

// A value without the spaces and tabs around it: what HTTP does not count as
// part of a value, taken off here whatever the system's HTTP layer left.
inline std::wstring TrimmedValue(std::wstring_view value)
{
    return std::wstring(port::Trim(value, [](wchar_t ch) { return ch == L' ' || ch == L'\t'; }));
}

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
        strValue = TrimmedValue(std::wstring_view(pszRaw, cchRaw));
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

    // The layer's own decoder, the same on both systems: the system's
    // MultiByteToWideChar replaces broken sequences by rules of its own, which
    // differ between Windows, Wine and glibc.
    strValue = TrimmedValue(crt::FromUtf8(std::string(vecBytes.data())));
    return true;
}
