// The stand-in's line for one message of libmicrohttpd. The library quotes
// what clients sent (a request's decoded path, where "%1B" is ESC and "%0A"
// a line break), so the text is outside text, escaped before the terminal.
#pragma once

#include <cstdarg>
#include <string>

namespace shdstandin {

// "shd-proxy-standin: " and the formatted message with its line ends at the
// end dropped and its control characters escaped, then one line end.
std::string LibraryMessageLine(const char* format, va_list args);

}  // namespace shdstandin
