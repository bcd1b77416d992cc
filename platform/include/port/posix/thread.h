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

// Closes fd once the calling worker's task has returned, before its thread
// parks or ends, and says so; false on any other thread, or when too many
// wait already, and the caller closes it itself. A connection closed at the
// end of its exchange costs the worker some tens of microseconds in the
// kernel; closed after the task, that time overlaps with the owner's taking
// of the completion, while the descriptor is still gone before the worker
// counts as finished (LiveWorkerThreads).
bool CloseAfterTask(int fd);
}  // namespace port::detail

using THREAD_START = unsigned(WINAPI*)(void* arg);

// Returns a nonzero handle-like value, or 0 when no thread could be started
// (errno-style failure, GetLastError set). The value needs no closing; passing
// it to CloseHandle is harmless.
UINT_PTR _beginthreadex(void* security, unsigned stackSize, THREAD_START start, void* arg, unsigned initFlag,
                        unsigned* pThreadId);
