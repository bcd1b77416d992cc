// This layer's HttpSendRequestW applies every time-out itself, and reads
// every answer by the shared rules: there is nothing to ready.
#include "port/http_settings.h"
#include "port/internet_handle.h"

namespace port {
BOOL SendHttpRequest(CInternetHandle& hRequest)
{
    return HttpSendRequestW(hRequest.Get(), nullptr, 0, nullptr, 0);
}

const char* PrepareHttpJudgement()
{
    return "";
}
}  // namespace port
