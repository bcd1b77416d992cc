// This layer's HttpSendRequestW applies every time-out itself, and tells
// which one a request ran into.
#include "../shared/HttpTimeout.h"
#include "port/internet_handle.h"

namespace port {
BOOL SendHttpRequest(CInternetHandle& hRequest)
{
    detail::SetLastHttpTimeout(EHttpTimeout::kNone);
    return HttpSendRequestW(hRequest.Get(), nullptr, 0, nullptr, 0);
}
}  // namespace port
