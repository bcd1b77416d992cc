// The per-thread message queue, its pump, and thread timers: on Windows the
// system's, elsewhere the layer's.
#pragma once

#ifdef _WIN32
#include "port/win/message.h"
#else
#include "port/posix/message.h"
#endif
