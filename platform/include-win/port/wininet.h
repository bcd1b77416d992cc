// The HTTP client calls: the real WinINet. What it decides for itself
// (redirects, proxy settings, the rules of cracking a URL) stays its own.
#pragma once

#include "port/types.h"

#include <wininet.h>

namespace port {
// The layer's HTTP time-outs in milliseconds. Connect bounds making the
// connection and receive each wait for data (both WinINet options of the
// request); the request time-out is one deadline over the whole exchange, up
// to the end of its final header block.
struct HttpSettings {
    DWORD dwConnectTimeoutMs = 60000;
    DWORD dwReceiveTimeoutMs = 30000;
    DWORD dwRequestTimeoutMs = 120000;
};
// Process-wide; the program sets it once at start, before any request. A
// request reads the settings when it starts.
void SetHttpSettings(const HttpSettings& settings);
HttpSettings GetHttpSettings();
}  // namespace port
