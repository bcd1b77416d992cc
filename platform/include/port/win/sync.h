// Windows' part of port/sync.h: the system's critical sections, interlocked
// counts, thread ids, tick count, sleep and last-error code, all declared by
// <windows.h> (port/types.h). The system's critical section carries no lock
// annotation, so the code's CRITICAL_SECTION is the system's under a type
// that does, and entering and leaving one say what they do: clang checks the
// same lock rules here as on Linux.
#pragma once

#include "port/thread_annotations.h"
#include "port/types.h"

namespace port {
struct SHD_CAPABILITY("critical section") CCriticalSection : ::RTL_CRITICAL_SECTION {};
}  // namespace port

// The analysis cannot see into the system's calls: these say what they do.
inline void EnterCriticalSection(port::CCriticalSection* pcs) SHD_ACQUIRE(*pcs) SHD_NO_THREAD_SAFETY_ANALYSIS
{
    ::EnterCriticalSection(static_cast<::RTL_CRITICAL_SECTION*>(pcs));
}
inline void LeaveCriticalSection(port::CCriticalSection* pcs) SHD_RELEASE(*pcs) SHD_NO_THREAD_SAFETY_ANALYSIS
{
    ::LeaveCriticalSection(static_cast<::RTL_CRITICAL_SECTION*>(pcs));
}

#define CRITICAL_SECTION port::CCriticalSection
