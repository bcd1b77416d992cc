// Worker thread start, as the C run-time's _beginthreadex: the thread runs
// detached, its id is returned through pThreadId.
#pragma once

#include "port/annotated_mutex.h"
#include "port/types.h"

#ifdef _WIN32
#include <process.h>
#else
using THREAD_START = unsigned(WINAPI*)(void* arg);

// Returns a nonzero handle-like value, or 0 when no thread could be started
// (errno-style failure, GetLastError set). The value needs no closing; passing
// it to CloseHandle is harmless.
UINT_PTR _beginthreadex(void* security, unsigned stackSize, THREAD_START start, void* arg, unsigned initFlag,
                        unsigned* pThreadId);
#endif

namespace port {
// Number of threads started by _beginthreadex that have not yet returned.
unsigned LiveWorkerThreads();
// Waits until every started worker thread has returned, or the time runs out.
bool WaitForWorkerThreads(DWORD timeoutMs);

// Where the system's _beginthreadex counts nothing, a worker counts from its
// start record: the starter makes it before the thread starts, the worker
// frees it on its way out, and the wait above sees the worker through.
class CWorkerTicket {
public:
#ifdef _WIN32
    CWorkerTicket();
    ~CWorkerTicket();
#else
    CWorkerTicket() {}  // this layer's _beginthreadex counts its workers
#endif
    CWorkerTicket(const CWorkerTicket&) = delete;
    CWorkerTicket& operator=(const CWorkerTicket&) = delete;
};
}  // namespace port
