// The archive's text conversions from any bytes a server may send as a
// header name or value: the UTF-8 text with U+FFFD for each byte of a bad
// sequence, checked against a decoder of this file's own, and the Base64
// copy, decoded back. The input is handed over as the fuzzer's own buffer,
// which ends where the bytes end, so that a read past the value is found.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "HarWriter.h"

namespace {

// The length of the well-formed UTF-8 sequence at the start of the bytes
// (RFC 3629: no overlong form, no surrogate, nothing above U+10FFFF), or 0.
std::size_t SequenceLength(std::string_view bytes)
{
    const auto c = static_cast<unsigned char>(bytes[0]);
    if (c < 0x80) {
        return 1;
    }
    std::size_t nLength = 0;
    std::uint32_t cp = 0;
    std::uint32_t cpLeast = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        nLength = 2;
        cp = c & 0x1Fu;
        cpLeast = 0x80;
    } else if ((c & 0xF0u) == 0xE0) {
        nLength = 3;
        cp = c & 0x0Fu;
        cpLeast = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        nLength = 4;
        cp = c & 0x07u;
        cpLeast = 0x10000;
    } else {
        return 0;
    }
    if (bytes.size() < nLength) {
        return 0;
    }
    for (std::size_t i = 1; i < nLength; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if ((b & 0xC0u) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3Fu);
    }
    if (cp < cpLeast || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return nLength;
}

int Base64Digit(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    return c == '+' ? 62 : c == '/' ? 63 : -1;
}

std::string FromBase64(const std::string& strText)
{
    FUZZ_CHECK(strText.size() % 4 == 0);
    std::string strOut;
    for (std::size_t i = 0; i < strText.size(); i += 4) {
        std::uint32_t n = 0;
        int nPad = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = strText[i + j];
            if (c == '=') {
                FUZZ_CHECK(i + 4 == strText.size() && j >= 2);
                ++nPad;
                n <<= 6;
                continue;
            }
            FUZZ_CHECK(nPad == 0);
            const int nDigit = Base64Digit(c);
            FUZZ_CHECK(nDigit >= 0);
            n = (n << 6) | static_cast<std::uint32_t>(nDigit);
        }
        strOut += static_cast<char>((n >> 16) & 0xFF);
        if (nPad < 2) {
            strOut += static_cast<char>((n >> 8) & 0xFF);
        }
        if (nPad < 1) {
            strOut += static_cast<char>(n & 0xFF);
        }
    }
    return strOut;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize)
{
    const std::string_view bytes(reinterpret_cast<const char*>(pData), nSize);

    std::string strText;
    const bool bValid = shdapp::ToValidUtf8(bytes, strText);
    std::string strExpected;
    bool bExpectedValid = true;
    for (std::size_t nPos = 0; nPos < bytes.size();) {
        const std::size_t nLength = SequenceLength(bytes.substr(nPos));
        if (nLength == 0) {
            strExpected += "\xEF\xBF\xBD";
            bExpectedValid = false;
            ++nPos;
        } else {
            strExpected.append(bytes.substr(nPos, nLength));
            nPos += nLength;
        }
    }
    FUZZ_CHECK(bValid == bExpectedValid);
    FUZZ_CHECK(strText == strExpected);
    // What JSON text carries must itself be UTF-8 throughout.
    for (std::size_t nPos = 0; nPos < strText.size();) {
        const std::size_t nLength = SequenceLength(std::string_view(strText).substr(nPos));
        FUZZ_CHECK(nLength != 0);
        nPos += nLength;
    }

    const std::string strBase64 = shdapp::Base64(bytes);
    FUZZ_CHECK(strBase64.size() == (bytes.size() + 2) / 3 * 4);
    FUZZ_CHECK(FromBase64(strBase64) == bytes);
    return 0;
}
