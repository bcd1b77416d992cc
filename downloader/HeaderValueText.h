// The one decoder of a captured header value: the bytes of the value as they
// came on the wire, decoded as the UTF-8 they are, through the layer's UTF-8
// decoder on both systems. Header-only, so that the benchmark's contenders
// decode their values as the downloader does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "port/ascii.h"
#include "port/crt.h"

// False when the conversion fails; strValue is then untouched. A value stops
// at its first zero byte, as the platform's buffer of a single header did,
// and loses the spaces and tabs around it: what HTTP does not count as part
// of a value, taken off here whatever the system's HTTP layer left (Wine's
// WinINet hands them out). An ASCII value is decoded into strValue's own
// room, so that a value decoded into a kept string costs no allocation.
inline bool DecodeHeaderBytes(std::string_view strBytes, std::wstring& strValue)
{
    strBytes = port::Trim(strBytes.substr(0, strBytes.find('\0')), [](char ch) { return ch == ' ' || ch == '\t'; });
    // ASCII text, what nearly every value is, is its own UTF-8 decoding.
    std::size_t cbAscii = 0;
    while (cbAscii < strBytes.size() && static_cast<unsigned char>(strBytes[cbAscii]) < 0x80) {
        ++cbAscii;
    }
    if (cbAscii == strBytes.size()) {
        strValue.assign(strBytes.begin(), strBytes.end());
        return true;
    }
    // The layer's own decoder, the same on both systems: the system's
    // MultiByteToWideChar replaces broken sequences by rules of its own, which
    // differ between Windows, Wine and glibc.
    strValue = crt::FromUtf8(std::string(strBytes));
    return true;
}
