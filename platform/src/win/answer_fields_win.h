// The final answer of each request that the layer sent, kept as the shared
// grammar took it from the bytes WinINet received: what port::ForEachAnswerField
// hands out on Windows, so that the fields a caller keeps are those the Linux
// half hands out, whatever WinINet makes of them in its own queries.
#pragma once

#include <optional>

#include "../shared/ConnectionFraming.h"
#include "port/wininet.h"

namespace port::detail {

// Keeps answer with hRequest, the request of a final answer, until the handle
// closes; nothing for answer where the watch saw none of its bytes (it could
// not be set, the request was https, or the bytes were past any framing), and
// the walk then splits WinINet's own text. hRequest must be the layer's own
// hop request: it takes the handle's context value and status callback, which
// the layer opened it without.
void KeepAnswer(HINTERNET hRequest, std::optional<FinalAnswerHead> answer);

}  // namespace port::detail
