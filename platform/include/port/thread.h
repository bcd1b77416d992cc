// Worker thread start, as the C run-time's _beginthreadex: the thread runs
// detached, its id is returned through pThreadId.
#pragma once

#include "port/annotated_mutex.h"
#include "port/types.h"

#ifdef _WIN32
#include "port/win/thread.h"
#else
#include "port/posix/thread.h"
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
    CWorkerTicket();  // nothing on Linux: the layer's _beginthreadex counts its workers
    ~CWorkerTicket();
    CWorkerTicket(const CWorkerTicket&) = delete;
    CWorkerTicket& operator=(const CWorkerTicket&) = delete;
};
}  // namespace port
