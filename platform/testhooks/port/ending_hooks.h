// Test-only access to the ending events: one delivered as the system would
// deliver it, without a terminal or a console to press keys in.
#pragma once

#include "port/run_signals.h"

namespace port::testhooks {

// Linux: the signal sent to this process. Windows: the console control
// handler called with the event's control type on a thread of its own, as
// the system calls it (the call never returns).
void DeliverEnding(EEnding eEnding);

}  // namespace port::testhooks
