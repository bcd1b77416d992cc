// Windows' part of port/sync.h: the system's critical sections, interlocked
// counts, thread ids, tick count, sleep and last-error code, all declared by
// <windows.h> (port/types.h). The critical section's type carries the lock
// annotation (port/win/win32.h); entering and leaving one are declared once
// more here with what they do to it, so that clang checks the same lock rules
// here as on Linux.
#pragma once

#include "port/thread_annotations.h"
#include "port/types.h"

extern "C" {
WINBASEAPI VOID WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) SHD_ACQUIRE(*lpCriticalSection);
WINBASEAPI VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) SHD_RELEASE(*lpCriticalSection);
}
