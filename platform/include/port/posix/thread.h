// The POSIX part of port/thread.h: the layer's own _beginthreadex.
#pragma once

#include "port/types.h"

namespace port::detail {
// The layer's own _beginthreadex counts every worker it starts: a ticket
// has nothing to count.
class CWorkerTicketPart {
public:
    CWorkerTicketPart() = default;
    CWorkerTicketPart(const CWorkerTicketPart&) = delete;
    CWorkerTicketPart& operator=(const CWorkerTicketPart&) = delete;
};

// Leaves fd to be closed when the calling worker's thread has nothing better
// to do, and says so: while one of its later exchanges waits on a peer
// (CloseWhileWaiting), or before the thread sleeps or ends. False on any
// other thread, or when too many wait already: the caller closes it then.
// Closing a connection costs some tens of microseconds in the kernel; left
// to those moments, that time leaves the path from one answer to the next
// task. The task counts as running (LiveWorkerThreads) until it is closed.
bool CloseWhenIdle(int fd);
// The calling thread is about to wait on a peer: what its tasks left to
// CloseWhenIdle is closed now.
void CloseWhileWaiting();
}  // namespace port::detail

using THREAD_START = unsigned(WINAPI*)(void* arg);

// Returns a nonzero handle-like value, or 0 when no thread could be started
// (errno-style failure, GetLastError set). The value needs no closing; passing
// it to CloseHandle is harmless.
UINT_PTR _beginthreadex(void* security, unsigned stackSize, THREAD_START start, void* arg, unsigned initFlag,
                        unsigned* pThreadId);
