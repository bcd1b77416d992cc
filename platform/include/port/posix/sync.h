// The POSIX part of port/sync.h: the layer's critical sections (on pthreads),
// interlocked counts, thread ids, tick count, sleep and the per-thread
// last-error code.
#pragma once

#include <pthread.h>

#include "port/thread_annotations.h"
#include "port/types.h"

// Re-entrant for its owner, as the platform's are.
struct SHD_CAPABILITY("critical section") CRITICAL_SECTION {
    pthread_mutex_t mutex;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION pcs);
void DeleteCriticalSection(LPCRITICAL_SECTION pcs);
void EnterCriticalSection(LPCRITICAL_SECTION pcs) SHD_ACQUIRE(*pcs);
void LeaveCriticalSection(LPCRITICAL_SECTION pcs) SHD_RELEASE(*pcs);

LONG InterlockedIncrement(volatile LONG* p);
LONG InterlockedDecrement(volatile LONG* p);

// Small process-unique numbers, never 0; stable for a thread's life.
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

// Milliseconds since an arbitrary start; wraps like a 32-bit counter.
DWORD GetTickCount();
void Sleep(DWORD dwMilliseconds);
// A time-out that never runs out.
constexpr DWORD INFINITE = 0xFFFFFFFF;
// Gives the rest of the time slice to another ready thread.
BOOL SwitchToThread();

DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
