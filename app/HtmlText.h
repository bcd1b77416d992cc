// Text for an HTML page. Every text that came from outside goes through the
// project's one escaping function first (port::EscapeOutsideText: control
// characters and the characters that forge or reorder lines made visible,
// "\x1B", "\u202E"), bytes that are not UTF-8 as "\xHH", and then through the
// escaping of HTML, so that no text can open an element, end an attribute or
// start a character reference: '&', '<', '>', '"' and '\'' become references.
// The same writer serves both systems, so that a page from the Windows
// program is the Linux program's byte for byte where the runs agree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace shdapp {

// Markup-safe text for an element's content or a quoted attribute value,
// from text that is already fit to show (the page's own words, numbers).
std::string HtmlEscaped(std::string_view text);

// Bytes from outside, one line: every control character, line ends included,
// made visible, then escaped for HTML.
std::string HtmlOutside(std::string_view bytes);

// The same for text of many lines (what a test case printed): line feeds stay.
std::string HtmlOutsideLines(std::string_view bytes);

// At most nCap bytes of the text, cut at the start of a UTF-8 character, and
// whether it was cut.
std::string_view CutAtCharacter(std::string_view bytes, std::size_t nCap, bool& bCut);

}  // namespace shdapp
