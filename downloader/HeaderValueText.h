// The one decoder of a captured header value: the bytes of the value as they
// came on the wire, decoded as the UTF-8 they are, through the layer's UTF-8
// decoder on both systems. Header-only, so that the benchmark's contenders
// decode their values as the downloader does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "port/ascii.h"
#include "port/codepage.h"
#include "port/crt.h"

// A value stops at its first zero byte, as the platform's buffer of a single
// header did, and loses the spaces and tabs around it: what HTTP does not
// count as part of a value, taken off here whatever the system's HTTP layer
// left (Wine's WinINet hands them out). Broken UTF-8 cannot fail it: the
// decoder replaces what it cannot read. An ASCII value is decoded into strValue's own
// room, so that a value decoded into a kept string costs no allocation.
inline void DecodeHeaderBytes(std::string_view strBytes, std::wstring& strValue)
{
    strBytes = port::Trim(strBytes.substr(0, strBytes.find('\0')), [](char ch) { return ch == ' ' || ch == '\t'; });
    // ASCII text, what nearly every value is, is its own UTF-8 decoding.
    std::size_t cbAscii = 0;
    while (cbAscii < strBytes.size() && static_cast<unsigned char>(strBytes[cbAscii]) < 0x80) {
        ++cbAscii;
    }
    if (cbAscii == strBytes.size()) {
        strValue.assign(strBytes.begin(), strBytes.end());
        return;
    }
    // The layer's own decoder, the same on both systems: the system's
    // MultiByteToWideChar replaces broken sequences by rules of its own, which
    // differ between Windows, Wine and glibc.
    strValue = crt::FromUtf8(std::string(strBytes));
}

// The same for a text that the platform hands out as one wide character per
// byte, through the ANSI code page (a status line's reason phrase): turned
// back into those bytes first. It stops at its terminator. False when the
// platform's conversion back fails; strValue is then untouched.
inline bool DecodeHeaderValue(const wchar_t* pszRaw, std::wstring& strValue)
{
    std::size_t cchRaw = 0;
    while (pszRaw[cchRaw] != L'\0' && static_cast<unsigned>(pszRaw[cchRaw]) < 0x80) {
        ++cchRaw;
    }
    if (pszRaw[cchRaw] == L'\0') {
        // ASCII: every code page keeps it as it is.
        const std::string strBytes(pszRaw, pszRaw + cchRaw);
        DecodeHeaderBytes(strBytes, strValue);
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
    DecodeHeaderBytes(vecBytes.data(), strValue);
    return true;
}
