/*
 * Makes outside bytes visible first and escapes them for HTML second, so that whatever the first
 * step puts out is escaped too. Text of many lines goes line by line through the one-line form, so
 * a line that is not UTF-8 leaves the display of the others alone. The cut works on raw bytes and
 * returns a view into the caller's text.
 */
#include "HtmlText.h"

#include "StartChecks.h"
#include "port/crt.h"
#include "port/escape.h"

namespace shdapp {

namespace {

bool IsUtf8Text(std::string_view bytes)
{
    const std::string strBytes(bytes);
    // A sequence that decoding and encoding again does not give back unchanged makes the
    // comparison fail.
    return crt::ToUtf8(crt::FromUtf8(strBytes)) == strBytes;
}

// Visible text of one line: the whole value at once when it is UTF-8 text,
// as nearly every value is; else byte by byte, as a path is shown.
std::string Visible(std::string_view bytes)
{
    if (IsUtf8Text(bytes)) {
        return port::EscapeOutsideText(bytes);
    }
    return ShownPath(std::string(bytes));
}

}  // namespace

std::string HtmlEscaped(std::string_view text)
{
    std::string strOut;
    strOut.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        switch (c) {
        case '&':
            strOut += "&amp;";
            break;
        case '<':
            strOut += "&lt;";
            break;
        case '>':
            strOut += "&gt;";
            break;
        case '"':
            strOut += "&quot;";
            break;
        case '\'':
            strOut += "&#39;";
            break;
        default:
            strOut += c;
        }
    }
    return strOut;
}

std::string HtmlOutside(std::string_view bytes)
{
    return HtmlEscaped(Visible(bytes));
}

std::string HtmlOutsideLines(std::string_view bytes)
{
    std::string strOut;
    std::size_t nPos = 0;
    // For "a\n" nPos reaches 2, the size: the last, empty line adds nothing and the loop ends.
    while (nPos <= bytes.size()) {
        const std::size_t nEnd = bytes.find('\n', nPos);
        const std::size_t nLineEnd = nEnd == std::string_view::npos ? bytes.size() : nEnd;
        strOut += HtmlOutside(bytes.substr(nPos, nLineEnd - nPos));
        if (nEnd == std::string_view::npos) {
            break;
        }
        strOut += '\n';
        nPos = nEnd + 1;
    }
    return strOut;
}

std::string_view CutAtCharacter(std::string_view bytes, std::size_t nCap, bool& bCut)
{
    bCut = bytes.size() > nCap;
    if (!bCut) {
        return bytes;
    }
    std::size_t nFits = nCap;
    // bytes[nFits] is the first byte left out; a continuation byte there means a split character.
    // "a\xC3\xA9" with nCap 2 steps back to 1 and gives "a".
    while (nFits > 0 && (static_cast<unsigned char>(bytes[nFits]) & 0xC0) == 0x80) {
        --nFits;
    }
    return bytes.substr(0, nFits);
}

}  // namespace shdapp
