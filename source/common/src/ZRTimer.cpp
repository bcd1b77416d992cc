// The timer service on the port layer's thread timers. A timer belongs to the
// thread that set it and ticks inside that thread's DispatchMessageW, so each
// thread keeps its own table of registrations and no lock is needed.
#include <algorithm>
#include <atomic>
#include <map>

#include "ZRCommon.h"
#include "ZRTestHooks.h"
#include "port/message.h"

namespace {

struct TimerRegistration {
    IZRTimerCallback* pSink;  // holds one reference
    UINT nTimerId;
    UINT nElapseMs;
};

class CThreadTimerTable {
public:
    CThreadTimerTable() = default;
    CThreadTimerTable(const CThreadTimerTable&) = delete;
    CThreadTimerTable& operator=(const CThreadTimerTable&) = delete;

    // The thread is ending and its timers with it: only the references go.
    ~CThreadTimerTable()
    {
        std::map<UINT_PTR, TimerRegistration> mapLeft;
        mapLeft.swap(m_mapByEvent);
        for (auto& entry : mapLeft) {
            entry.second.pSink->Release();
        }
    }

    std::map<UINT_PTR, TimerRegistration>::iterator Find(IZRTimerCallback* pSink, UINT nTimerId)
    {
        for (auto it = m_mapByEvent.begin(); it != m_mapByEvent.end(); ++it) {
            if (it->second.pSink == pSink && it->second.nTimerId == nTimerId) {
                return it;
            }
        }
        return m_mapByEvent.end();
    }

    std::map<UINT_PTR, TimerRegistration> m_mapByEvent;  // keyed by the port timer's event id
};

thread_local CThreadTimerTable t_timers;

std::atomic<UINT> g_nSpeedUp{1};  // set by tests only

// The period the port layer's timer gets for the one asked for.
UINT TickPeriod(UINT nElapseMs)
{
    const UINT nFactor = g_nSpeedUp.load(std::memory_order_relaxed);
    return nFactor <= 1 ? nElapseMs : std::max(1u, nElapseMs / nFactor);
}

// Removes the registration before releasing its reference: the release may
// destroy the sink, and with it whatever calls back into this table.
void DropRegistration(std::map<UINT_PTR, TimerRegistration>::iterator it)
{
    UINT_PTR idEvent = it->first;
    IZRTimerCallback* pSink = it->second.pSink;
    t_timers.m_mapByEvent.erase(it);
    KillTimer(nullptr, idEvent);
    pSink->Release();
}

void CALLBACK OnThreadTimer(HWND, UINT, UINT_PTR idEvent, DWORD)
{
    auto it = t_timers.m_mapByEvent.find(idEvent);
    if (it == t_timers.m_mapByEvent.end()) {
        KillTimer(nullptr, idEvent);  // a stray tick of an erased registration
        return;
    }
    // The sink may erase its own registration, and so drop the table's
    // reference, while it runs; the tick holds one of its own meanwhile.
    IZRTimerCallback* pSink = it->second.pSink;
    UINT nTimerId = it->second.nTimerId;
    pSink->AddRef();
    pSink->OnTimer(nTimerId);
    pSink->Release();
}

}  // namespace

namespace ZRTimerService {
void ClearCallingThread()
{
    while (!t_timers.m_mapByEvent.empty()) {
        DropRegistration(t_timers.m_mapByEvent.begin());
    }
}
}  // namespace ZRTimerService

namespace ZRTimer {

HRESULT SetInterval(UINT nElapseMs, IZRTimerCallback* pCallback, UINT nTimerId)
{
    if (pCallback == nullptr) {
        return E_POINTER;
    }
    auto it = t_timers.Find(pCallback, nTimerId);
    if (it != t_timers.m_mapByEvent.end()) {
        // Setting a live event id again replaces that timer: the period
        // restarts with the new interval and the registration stays one.
        UINT_PTR idEvent = SetTimer(nullptr, it->first, TickPeriod(nElapseMs), OnThreadTimer);
        if (idEvent == 0) {
            DropRegistration(it);
            return E_FAIL;
        }
        it->second.nElapseMs = nElapseMs;
        if (idEvent != it->first) {
            TimerRegistration reg = it->second;
            t_timers.m_mapByEvent.erase(it);
            t_timers.m_mapByEvent[idEvent] = reg;
        }
        return S_OK;
    }
    UINT_PTR idEvent = SetTimer(nullptr, 0, TickPeriod(nElapseMs), OnThreadTimer);
    if (idEvent == 0) {
        return E_FAIL;
    }
    t_timers.m_mapByEvent[idEvent] = TimerRegistration{pCallback, nTimerId, nElapseMs};
    pCallback->AddRef();
    return S_OK;
}

HRESULT EraseTimerCallback(IZRTimerCallback* pCallback, UINT nTimerId)
{
    if (pCallback == nullptr) {
        return E_POINTER;
    }
    auto it = t_timers.Find(pCallback, nTimerId);
    if (it == t_timers.m_mapByEvent.end()) {
        return S_FALSE;
    }
    DropRegistration(it);
    return S_OK;
}

}  // namespace ZRTimer

namespace Util::Test {
size_t TimerCount()
{
    return t_timers.m_mapByEvent.size();
}

std::vector<UINT> TimerPeriods()
{
    std::vector<UINT> vecPeriods;
    for (const auto& entry : t_timers.m_mapByEvent) {
        vecPeriods.push_back(entry.second.nElapseMs);
    }
    return vecPeriods;
}

void SetTimerSpeedUp(UINT nFactor)
{
    g_nSpeedUp.store(nFactor == 0 ? 1 : nFactor, std::memory_order_relaxed);
}
}  // namespace Util::Test
