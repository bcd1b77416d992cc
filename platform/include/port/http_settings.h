// The HTTP time-outs that the program hands the layer, the same on every
// system the layer runs on.
#pragma once

#include "port/types.h"

namespace port {
// In milliseconds. Connect bounds making the connection; receive bounds each
// wait for data, not the whole answer; the request time-out is one deadline
// over a request up to the end of its final header block, name look-ups,
// connecting and every redirect hop included.
struct HttpSettings {
    DWORD dwConnectTimeoutMs = 60000;
    DWORD dwReceiveTimeoutMs = 30000;
    DWORD dwRequestTimeoutMs = 120000;
};
// Process-wide; the program sets it once at start, before any request. A
// request reads the settings when it starts.
void SetHttpSettings(const HttpSettings& settings);
HttpSettings GetHttpSettings();

// Where the requests take their proxies from, as one paragraph of the
// program's help.
const char* HttpProxyRules();

// Readies what lets the layer judge every answer by its own rules (on
// Windows, the watch on WinINet's receives), once; the program calls it at
// start, before any request. "" when every verdict is the layer's own, else
// one line that says which verdicts rest on the system's own judgement.
const char* PrepareHttpJudgement();
}  // namespace port
