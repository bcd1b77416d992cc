// This layer's HttpSendRequestW applies every time-out and follows the
// redirects itself: it needs nothing of the request's parents.
#include "port/internet_handle.h"

namespace port {
BOOL SendHttpRequest(HINTERNET /*hSession*/, HINTERNET /*hConnect*/, CInternetHandle& hRequest)
{
    return HttpSendRequestW(hRequest.Get(), nullptr, 0, nullptr, 0);
}
}  // namespace port
