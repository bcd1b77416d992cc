// Critical sections, interlocked counts, thread ids, tick count, sleep and the
// per-thread last-error code: on Windows the system's, elsewhere the layer's.
// Either way the code holds a critical section by the one scoped lock below.
#pragma once

#include "port/thread_annotations.h"
#include "port/types.h"

#ifdef _WIN32
#include "port/win/sync.h"
#else
#include "port/posix/sync.h"
#endif

// The scoped lock, after the calls it makes.
#include "port/critsec_lock.h"
