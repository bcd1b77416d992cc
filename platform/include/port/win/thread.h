// Windows' part of port/thread.h: the C run-time's own _beginthreadex.
#pragma once

#include <process.h>

namespace port::detail {
// The system's _beginthreadex counts nothing: a ticket counts its worker.
class CWorkerTicketPart {
public:
    CWorkerTicketPart();
    ~CWorkerTicketPart();
    CWorkerTicketPart(const CWorkerTicketPart&) = delete;
    CWorkerTicketPart& operator=(const CWorkerTicketPart&) = delete;
};
}  // namespace port::detail
