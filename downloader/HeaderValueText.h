// The one decoder of a captured header value: the bytes of the value as they
// came on the wire, decoded as the UTF-8 they are. Header-only, so that a
// fuzz target can drive the very same conversion.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "port/codepage.h"

// False when the conversion fails; strValue is then untouched. A value stops
// at its first zero byte, as the platform's buffer of a single header did.
// strValue's room is used again, so that a value decoded into a kept string
// costs no allocation.
inline bool DecodeHeaderBytes(std::string_view strBytes, std::wstring& strValue)
{
    strBytes = strBytes.substr(0, strBytes.find('\0'));
    // ASCII text, what nearly every value is, is its own UTF-8 decoding.
    std::size_t cbAscii = 0;
    while (cbAscii < strBytes.size() && static_cast<unsigned char>(strBytes[cbAscii]) < 0x80) {
        ++cbAscii;
    }
    if (cbAscii == strBytes.size()) {
        strValue.assign(strBytes.begin(), strBytes.end());
        return true;
    }

    // The first call settles the outcome: the second converts the same
    // bytes into the room the first asked for.
    const int cbBytes = static_cast<int>(strBytes.size());
    const int cchValue = MultiByteToWideChar(CP_UTF8, 0, strBytes.data(), cbBytes, nullptr, 0);
    if (cchValue <= 0) {
        return false;
    }
    strValue.resize(static_cast<std::size_t>(cchValue));
    const int cchDone = MultiByteToWideChar(CP_UTF8, 0, strBytes.data(), cbBytes, strValue.data(), cchValue);
    strValue.resize(static_cast<std::size_t>(std::max(cchDone, 0)));
    return true;
}
