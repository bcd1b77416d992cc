// Windows' part of port/run_signals.h: the console handler hands its event
// over through an event object that the watcher waits on.
#pragma once

namespace port::detail {
struct CEndingWaitSystemPart {
    void* hWake = nullptr;  // an auto-reset event
};
}  // namespace port::detail
