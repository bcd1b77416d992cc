// The HTTP client calls (WinINet's): on Windows the system's own, which
// decides for itself on redirects, proxy settings and the rules of cracking a
// URL; elsewhere the layer's, on its own sockets. The settings both obey come after.
#pragma once

#include "port/types.h"

#ifdef _WIN32
#include "port/win/wininet.h"
#else
#include "port/posix/wininet.h"
#endif

#include "port/http_settings.h"
