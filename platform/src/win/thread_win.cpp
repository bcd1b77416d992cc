// What Windows lacks of the layer's thread helpers: the count of live worker
// threads, kept by the workers themselves (the system's _beginthreadex counts
// nothing). The spin judgement is the shared one (spin.cpp).
#include <atomic>
#include <chrono>

#include "../shared/WorkerCount.h"
#include "port/sync.h"
#include "port/thread.h"

namespace port {
// The system's _beginthreadex cannot be told to fail; tests that need it
// are left out of the Windows list.
void SetThreadStartFailureForTest(bool /*fail*/) {}

detail::CWorkerTicketPart::CWorkerTicketPart()
{
    Workers().Add();
}

detail::CWorkerTicketPart::~CWorkerTicketPart()
{
    Workers().Done();
}

unsigned LiveWorkerThreads()
{
    return detail::Workers().Live();
}

bool WaitForWorkerThreads(DWORD timeoutMs)
{
    return detail::Workers().WaitNone(timeoutMs);
}
}  // namespace port
