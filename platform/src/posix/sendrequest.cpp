// This layer's HttpSendRequestW applies every time-out and follows the
// redirects itself, and tells which time-out a request ran into: it needs
// nothing of the request's parents. It reads every answer by the shared
// rules, so there is nothing to ready for them either.
#include "../shared/HttpTimeout.h"
#include "port/http_settings.h"
#include "port/internet_handle.h"

namespace port {
BOOL SendHttpRequest(HINTERNET /*hSession*/, HINTERNET /*hConnect*/, CInternetHandle& hRequest)
{
    detail::SetLastHttpTimeout(EHttpTimeout::kNone);
    return HttpSendRequestW(hRequest.Get(), nullptr, 0, nullptr, 0);
}

const char* PrepareHttpJudgement()
{
    return "";
}
}  // namespace port
