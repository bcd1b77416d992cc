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
}  // namespace port::detail

using THREAD_START = unsigned(WINAPI*)(void* arg);

// Returns a nonzero handle-like value, or 0 when no thread could be started
// (errno-style failure, GetLastError set). The value needs no closing; passing
// it to CloseHandle is harmless.
UINT_PTR _beginthreadex(void* security, unsigned stackSize, THREAD_START start, void* arg, unsigned initFlag,
                        unsigned* pThreadId);
