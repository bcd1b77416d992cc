// Worker thread start, as the C run-time's _beginthreadex: the thread runs
// detached, its id is returned through pThreadId.
#pragma once

#include "port/annotated_mutex.h"
#include "port/types.h"

using THREAD_START = unsigned (*)(void* arg);

// Returns a nonzero handle-like value, or 0 when no thread could be started
// (errno-style failure, GetLastError set). The value needs no closing; passing
// it to CloseHandle is harmless.
UINT_PTR _beginthreadex(void* security, unsigned stackSize, THREAD_START start, void* arg, unsigned initFlag,
                        unsigned* pThreadId);

namespace port {
// Number of threads started by _beginthreadex that have not yet returned.
unsigned LiveWorkerThreads();
// Waits until every started worker thread has returned, or the time runs out.
bool WaitForWorkerThreads(DWORD timeoutMs);

}  // namespace port
