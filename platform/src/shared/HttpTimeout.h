// What each system's half of the HTTP calls tells the shared part about a
// request that timed out; not part of the layer's interface.
#pragma once

#include "port/http_exchange.h"

namespace port::detail {
// For the calling thread's request that just ended: kNone when it did not
// time out.
void SetLastHttpTimeout(EHttpTimeout eTimeout);
}  // namespace port::detail
