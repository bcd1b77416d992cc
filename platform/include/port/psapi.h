// Process handles and the working-set read: on Windows the system's process
// status calls, elsewhere the layer's (the current process only).
#pragma once

#ifdef _WIN32
#include "port/win/psapi.h"
#else
#include "port/posix/psapi.h"
#endif
