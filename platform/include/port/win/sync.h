// Critical sections, interlocked counts, thread ids, tick count, sleep and the
// last-error code: the real ones, with the scoped lock the code holds them by.
#pragma once

#include "port/critsec_lock.h"
#include "port/thread_annotations.h"
#include "port/types.h"
