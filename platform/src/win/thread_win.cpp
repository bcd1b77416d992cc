// What Windows lacks of the layer's thread helpers: the count of live worker
// threads, kept by the workers themselves (the system's _beginthreadex counts
// nothing), and the process-wide judgement of spinning, whose rounds yield with
// SwitchToThread and time the yields with QueryPerformanceCounter.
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

LONGLONG Ticks()
{
    LARGE_INTEGER li;
    QueryPerformanceCounter(&li);
    return li.QuadPart;
}

LONGLONG TicksPerSecond()
{
    static const LONGLONG s_llFrequency = [] {
        LARGE_INTEGER li;
        QueryPerformanceFrequency(&li);
        return li.QuadPart;
    }();
    return s_llFrequency;
}

LONGLONG TicksOf(std::chrono::milliseconds ms)
{
    return TicksPerSecond() * ms.count() / 1000;
}

// The same judgement as on every platform: the share of bad rounds among the
// recent ones, each round a 64th of the weight; spinning halved at a quarter
// and stopped at three in eight, with a probe every 20 ms once stopped.
class CSpinGauge {
public:
    static constexpr unsigned kScoreFull = 1u << 16;
    static constexpr unsigned kWeight = 64;
    static constexpr std::chrono::milliseconds kProbeInterval{20};

    void Note(bool bBad)
    {
        unsigned uScore = m_uScore.load(std::memory_order_relaxed);
        unsigned uNext;
        do {
            uNext = uScore - uScore / kWeight + (bBad ? kScoreFull / kWeight : 0);
        } while (!m_uScore.compare_exchange_weak(uScore, uNext, std::memory_order_relaxed));
    }

    unsigned Quarters() const
    {
        const unsigned uScore = m_uScore.load(std::memory_order_relaxed);
        if (uScore >= kScoreFull / 8 * 3) {
            return 0;
        }
        return uScore >= kScoreFull / 4 ? 2 : 4;
    }

    bool ProbeDue()
    {
        const LONGLONG llNow = Ticks();
        LONGLONG llLast = m_llLastProbe.load(std::memory_order_relaxed);
        return llNow - llLast >= TicksOf(kProbeInterval) &&
               m_llLastProbe.compare_exchange_strong(llLast, llNow, std::memory_order_relaxed);
    }

    void Reset()
    {
        m_uScore.store(0);
        m_llLastProbe.store(0);
    }

private:
    std::atomic<unsigned> m_uScore{0};
    std::atomic<LONGLONG> m_llLastProbe{0};
};

CSpinGauge& Gauge()
{
    static CSpinGauge* s_pGauge = new CSpinGauge;  // never destroyed: workers outlive static destruction
    return *s_pGauge;
}
}  // namespace

namespace port {
void CSpinRound::Yield()
{
    const LONGLONG llBefore = Ticks();
    SwitchToThread();
    if (Ticks() - llBefore > TicksOf(std::chrono::duration_cast<std::chrono::milliseconds>(kLateYield))) {
        m_bLate = true;
    }
}

void CSpinRound::End(bool bMissed)
{
    Gauge().Note(m_bLate || bMissed);
    m_bLate = false;
}

unsigned SpinQuarters()
{
    return Gauge().Quarters();
}

bool SpinProbeDue()
{
    return Gauge().ProbeDue();
}

// The system's _beginthreadex cannot be told to fail; tests that need it
// are left out of the Windows list.
void SetThreadStartFailureForTest(bool /*fail*/) {}

void ResetSpinGaugeForTest()
{
    Gauge().Reset();
}

void NoteSpinRoundForTest(bool bBad)
{
    Gauge().Note(bBad);
}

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
