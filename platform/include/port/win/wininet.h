// The HTTP client calls: the real WinINet. What it decides for itself
// (redirects, proxy settings, the rules of cracking a URL) stays its own.
#pragma once

#include "port/types.h"

#include <wininet.h>

#include "port/http_settings.h"
