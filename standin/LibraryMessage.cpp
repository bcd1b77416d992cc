/*
 * Turns a printf-style message into one prefixed terminal line: measured, formatted, trimmed, then
 * escaped.
 */
#include "LibraryMessage.h"

#include <cstdio>
#include <string_view>

#include "port/escape.h"

namespace shdstandin {

std::string LibraryMessageLine(const char* format, va_list args)
{
    // Measuring consumes the list it reads, so args must stay unread for the second pass.
    va_list copy;
    va_copy(copy, args);
    const int nLength = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (nLength < 0) {
        return "shd-proxy-standin: a message of the HTTP library that could not be formatted\n";
    }
    // The extra byte takes vsnprintf's terminating null, which the resize drops again.
    std::string strText(static_cast<std::size_t>(nLength) + 1, '\0');
    std::vsnprintf(strText.data(), strText.size(), format, args);
    strText.resize(static_cast<std::size_t>(nLength));
    // Trimmed before escaping, which would otherwise keep these line ends as escaped text.
    while (!strText.empty() && (strText.back() == '\n' || strText.back() == '\r')) {
        strText.pop_back();
    }
    return "shd-proxy-standin: " + port::EscapeOutsideText(std::string_view(strText)) + "\n";
}

}  // namespace shdstandin
