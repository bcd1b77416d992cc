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

// A worker's ticket, made by the starter before the thread starts and freed
// by the worker on its way out: where the system's _beginthreadex counts
// nothing, the wait above sees the worker through by it. Each system's part
// defines detail::CWorkerTicketPart, which counts or does nothing.
using CWorkerTicket = detail::CWorkerTicketPart;
}  // namespace port
