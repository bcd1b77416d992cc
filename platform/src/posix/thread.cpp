// Worker thread start. Every started worker is counted until its start
// function returns, so that callers can wait for stragglers (tests, shutdown).
//
// Creating a thread costs about as much as a whole loopback HTTP exchange, so
// a worker that has finished parks for a while and takes the next start
// record instead of ending. Each record still runs alone on its thread, under
// a thread id of its own, detached from its starter.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>

#include "../shared/CoreInternal.h"
#include "../shared/WorkerCount.h"
#include "port/annotated_mutex.h"
#include "port/spin.h"
#include "port/sync.h"
#include "port/thread.h"

namespace {
struct CWorkerStart {
    THREAD_START m_pfnStart;
    void* m_pArg;
    DWORD m_dwThreadId;
    // When a parked thread was handed the record: a sleeper that takes it
    // tells from this what its wake-up cost.
    std::chrono::steady_clock::time_point m_tpHanded{};
};

std::atomic<bool> s_bFailStartForTest{false};

// What a worker's tasks left to CloseWhenIdle: a hop of every redirect at
// most, and a few more. A task that returns while some of it is open counts
// as finished only once this thread closes it, while it next waits on a peer
// or before it sleeps or ends.
class CIdleCloses {
public:
    bool Add(int fd)
    {
        if (!m_bInTask || m_uCount == m_afd.size()) {
            return false;
        }
        m_afd[m_uCount++] = fd;
        return true;
    }
    void BeginTask() { m_bInTask = true; }
    void EndTask()
    {
        m_bInTask = false;
        if (m_uCount == 0) {
            port::detail::Workers().Done();
        } else {
            ++m_uEnded;
        }
    }
    void CloseAll()
    {
        for (unsigned i = 0; i < m_uCount; ++i) {
            ::close(m_afd[i]);
        }
        m_uCount = 0;
        for (; m_uEnded > 0; --m_uEnded) {
            port::detail::Workers().Done();
        }
    }

private:
    std::array<int, 16> m_afd{};
    unsigned m_uCount = 0;
    unsigned m_uEnded = 0;  // tasks that returned since the last CloseAll, with something still open
    bool m_bInTask = false;
};

thread_local CIdleCloses t_closes;

// Threads parked after their task, waiting for the next start record.
//
// A parked thread first looks for a record for as long as a wake-up costs on
// this machine (port::WakeUpUs), yielding the processor, and only then
// sleeps: an owner that collects a task and starts the next one does so
// within microseconds, and a spin that catches it saves the wake-up, while a
// longer spin would burn more than the wake-up it might save. The hand-over
// wakes a sleeper only when the spinning threads are too few to take every
// waiting record, and the sleepers it wakes teach the layer what a wake-up
// costs. On a machine with no processor to spare the parked threads do not
// spin (port::SpinQuarters).
//
// Invariant, under m_mtx: m_uIdle + m_queStarts.size() == m_uSpinning +
// m_uSleeping. Every queued record is spoken for by one parked thread, and a
// thread stops spinning or sleeping only after looking at the queue under the
// lock, so no record is left behind.
class CParkedThreads {
public:
    // True when a parked thread took the record.
    bool Hand(CWorkerStart* pStart) SHD_EXCLUDES(m_mtx)
    {
        bool bWake = false;
        {
            port::CMutexLock lock(m_mtx);
            if (m_uIdle == 0) {
                return false;
            }
            --m_uIdle;  // one parked thread is spoken for
            pStart->m_tpHanded = std::chrono::steady_clock::now();
            m_queStarts.push_back(pStart);
            m_nQueued.store(m_queStarts.size(), std::memory_order_release);
            bWake = m_queStarts.size() > m_uSpinning;
        }
        if (bWake) {
            m_mtx.NotifyOne();
        }
        return true;
    }

    // The next record for a thread whose task has ended, or null when the
    // thread should end (enough are parked, or none came for a while). What
    // the tasks left to CloseWhenIdle is closed before the thread sleeps or
    // ends; a thread that takes a record first closes it while that task
    // next waits on a peer, or when the thread next parks.
    CWorkerStart* Park() SHD_EXCLUDES(m_mtx)
    {
        m_mtx.Lock();
        if (m_uIdle >= kMaxParked) {
            m_mtx.Unlock();
            t_closes.CloseAll();
            return nullptr;
        }
        ++m_uIdle;
        ++m_uSpinning;
        m_mtx.Unlock();

        CWorkerStart* pTaken = nullptr;
        // Running out is no bad sign here: the owner may simply have no more
        // work.
        if (port::SpinFor(port::WakeUpUs(), [&] { return (pTaken = TakeIfQueued()) != nullptr; })) {
            return pTaken;
        }
        t_closes.CloseAll();

        m_mtx.Lock();
        --m_uSpinning;
        ++m_uSleeping;
        const auto asleep = std::chrono::steady_clock::now();
        const auto deadline = asleep + kIdleLife;
        bool bSlept = false;
        while (m_queStarts.empty() && m_mtx.WaitUntil(deadline)) {
            bSlept = true;
        }
        --m_uSleeping;
        if (m_queStarts.empty()) {
            --m_uIdle;
            m_mtx.Unlock();
            return nullptr;
        }
        CWorkerStart* pStart = TakeLocked();
        m_mtx.Unlock();
        // Only a record handed while this thread slept measures a wake-up.
        if (bSlept && pStart->m_tpHanded > asleep) {
            port::NoteWakeUp(std::chrono::steady_clock::now() - pStart->m_tpHanded);
        }
        return pStart;
    }

    void Counts(unsigned* puSpinning, unsigned* puSleeping) SHD_EXCLUDES(m_mtx)
    {
        port::CMutexLock lock(m_mtx);
        *puSpinning = m_uSpinning;
        *puSleeping = m_uSleeping;
    }

private:
    static constexpr unsigned kMaxParked = 8;
    static constexpr std::chrono::seconds kIdleLife{5};

    // A record for a spinning thread, which then stops spinning; null when
    // none is queued or another parked thread was quicker.
    CWorkerStart* TakeIfQueued() SHD_EXCLUDES(m_mtx)
    {
        if (m_nQueued.load(std::memory_order_acquire) == 0) {
            return nullptr;
        }
        port::CMutexLock lock(m_mtx);
        if (m_queStarts.empty()) {
            return nullptr;
        }
        --m_uSpinning;
        return TakeLocked();
    }

    CWorkerStart* TakeLocked() SHD_REQUIRES(m_mtx)
    {
        CWorkerStart* pStart = m_queStarts.front();
        m_queStarts.pop_front();
        m_nQueued.store(m_queStarts.size(), std::memory_order_release);
        return pStart;
    }

    port::CWaitMutex m_mtx;
    std::deque<CWorkerStart*> m_queStarts SHD_GUARDED_BY(m_mtx);
    std::atomic<std::size_t> m_nQueued{0};           // m_queStarts.size(), read by the spin without the lock
    unsigned m_uIdle SHD_GUARDED_BY(m_mtx) = 0;      // parked threads that no record has spoken for
    unsigned m_uSpinning SHD_GUARDED_BY(m_mtx) = 0;  // parked threads still looking for a record
    unsigned m_uSleeping SHD_GUARDED_BY(m_mtx) = 0;  // parked threads asleep on m_mtx
};

// Never destroyed, like the count: parked threads outlive static destruction.
CParkedThreads& Parked()
{
    static CParkedThreads* s_pParked = new CParkedThreads;
    return *s_pParked;
}

void RunWorker(CWorkerStart* pStart)
{
    port::detail::AdoptThreadId(pStart->m_dwThreadId);
    SetLastError(ERROR_SUCCESS);  // nothing carries over from the thread's last task
    const THREAD_START start = pStart->m_pfnStart;
    void* arg = pStart->m_pArg;
    delete pStart;
    t_closes.BeginTask();
    start(arg);
    t_closes.EndTask();  // counts the task as finished, or once what it left is closed
}

void* ThreadMain(void* pv)
{
    for (auto* pStart = static_cast<CWorkerStart*>(pv); pStart != nullptr; pStart = Parked().Park()) {
        RunWorker(pStart);
    }
    return nullptr;
}

bool StartThread(CWorkerStart* pStart, unsigned stackSize)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0) {
        const long page = sysconf(_SC_PAGESIZE);
        std::size_t size = std::max<std::size_t>(stackSize, static_cast<std::size_t>(PTHREAD_STACK_MIN));
        if (page > 0) {
            size = (size + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page) *
                   static_cast<std::size_t>(page);
        }
        pthread_attr_setstacksize(&attr, size);  // on refusal the default stack serves
    }
    pthread_t thread;
    const bool started = pthread_create(&thread, &attr, ThreadMain, pStart) == 0;
    pthread_attr_destroy(&attr);
    return started;
}
}  // namespace

UINT_PTR _beginthreadex(void* /*security*/, unsigned stackSize, THREAD_START start, void* arg, unsigned /*initFlag*/,
                        unsigned* pThreadId)
{
    if (start == nullptr) {
        errno = EINVAL;
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (s_bFailStartForTest.load()) {
        errno = EAGAIN;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    // The id is fixed before the thread runs, so the caller has it even when
    // the worker finishes first.
    auto* pStart = new CWorkerStart{start, arg, port::detail::NewThreadId()};
    const DWORD id = pStart->m_dwThreadId;
    if (pThreadId != nullptr) {
        *pThreadId = id;
    }
    port::detail::Workers().Add();
    // A parked thread has the default stack; a caller that asks for another
    // size gets a thread of its own.
    if (stackSize == 0 && Parked().Hand(pStart)) {
        return static_cast<UINT_PTR>(id);
    }
    if (!StartThread(pStart, stackSize)) {
        port::detail::Workers().Done();
        delete pStart;
        if (pThreadId != nullptr) {
            *pThreadId = 0;
        }
        errno = EAGAIN;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return static_cast<UINT_PTR>(id);
}

namespace port::detail {
bool CloseWhenIdle(int fd)
{
    return t_closes.Add(fd);
}

void CloseWhileWaiting()
{
    t_closes.CloseAll();
}
}  // namespace port::detail

namespace port {
void SetThreadStartFailureForTest(bool fail)
{
    s_bFailStartForTest.store(fail);
}

void ParkedThreadsForTest(unsigned* puSpinning, unsigned* puSleeping)
{
    Parked().Counts(puSpinning, puSleeping);
}

unsigned LiveWorkerThreads()
{
    return port::detail::Workers().Live();
}

bool WaitForWorkerThreads(DWORD timeoutMs)
{
    return port::detail::Workers().WaitNone(timeoutMs);
}
}  // namespace port
