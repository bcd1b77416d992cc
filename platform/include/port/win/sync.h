// Windows' part of port/sync.h: the system's critical sections, interlocked
// counts, thread ids, tick count, sleep and last-error code, all declared by
// <windows.h> (port/types.h).
#pragma once

#include "port/types.h"
