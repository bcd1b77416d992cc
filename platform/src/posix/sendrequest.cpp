// This layer's HttpSendRequestW applies every time-out itself.
#include "port/internet_handle.h"

namespace port {
BOOL SendHttpRequest(CInternetHandle& hRequest)
{
    return HttpSendRequestW(hRequest.Get(), nullptr, 0, nullptr, 0);
}
}  // namespace port
