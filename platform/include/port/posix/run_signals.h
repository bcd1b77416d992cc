// The POSIX part of port/run_signals.h: the watcher waits on two
// descriptors at once.
#pragma once

#include "port/unique_fd.h"

namespace port::detail {
struct CEndingWaitSystemPart {
    CUniqueFd fdWake;    // an eventfd
    CUniqueFd fdSignal;  // a signalfd of the ending signals, or none
};
}  // namespace port::detail
