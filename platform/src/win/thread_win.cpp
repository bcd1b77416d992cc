// What Windows lacks of the layer's thread helpers: the count of live worker
// threads, kept by the workers themselves (the system's _beginthreadex counts
// nothing). The spin judgement is the shared one (spin.cpp).
#include <atomic>
#include <chrono>

#include "port/sync.h"
#include "port/thread.h"

namespace {
class CWorkerCount {
public:
    void Add() SHD_EXCLUDES(m_mtx)
    {
        port::CMutexLock lock(m_mtx);
        ++m_uLive;
    }

    void Done() SHD_EXCLUDES(m_mtx)
    {
        {
            port::CMutexLock lock(m_mtx);
            --m_uLive;
        }
        m_mtx.NotifyAll();
    }

    unsigned Live() SHD_EXCLUDES(m_mtx)
    {
        port::CMutexLock lock(m_mtx);
        return m_uLive;
    }

    bool WaitNone(DWORD timeoutMs) SHD_EXCLUDES(m_mtx)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        port::CMutexLock lock(m_mtx);
        while (m_uLive != 0 && m_mtx.WaitUntil(deadline)) {
        }
        return m_uLive == 0;
    }

private:
    port::CWaitMutex m_mtx;
    unsigned m_uLive SHD_GUARDED_BY(m_mtx) = 0;
};

// Never destroyed: workers may still finish while the process exits.
CWorkerCount& Workers()
{
    static CWorkerCount* s_pWorkers = new CWorkerCount;
    return *s_pWorkers;
}

}  // namespace

namespace port {
// The system's _beginthreadex cannot be told to fail; tests that need it
// are left out of the Windows list.
void SetThreadStartFailureForTest(bool /*fail*/) {}

CWorkerTicket::CWorkerTicket()
{
    Workers().Add();
}

CWorkerTicket::~CWorkerTicket()
{
    Workers().Done();
}

unsigned LiveWorkerThreads()
{
    return Workers().Live();
}

bool WaitForWorkerThreads(DWORD timeoutMs)
{
    return Workers().WaitNone(timeoutMs);
}
}  // namespace port
