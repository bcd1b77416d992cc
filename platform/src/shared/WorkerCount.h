// The count of live worker threads and the wait for none, shared by the
// layer's own _beginthreadex and the Windows flavour, where the workers count
// themselves. Included by one source per build, which owns the instance.
#pragma once

#include <chrono>

#include "port/annotated_mutex.h"
#include "port/types.h"

namespace port::detail {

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

// Never destroyed: detached workers may still finish while the process exits.
inline CWorkerCount& Workers()
{
    static CWorkerCount* s_pWorkers = new CWorkerCount;
    return *s_pWorkers;
}

}  // namespace port::detail
