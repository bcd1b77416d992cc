// The per-thread message queue, its pump, and thread timers.
//
// Each thread that pumps or is posted to gets a queue, found through a
// process-wide registry by thread id. Timers never queue messages: GetMessageW
// makes a WM_TIMER when it finds a timer due and nothing posted is waiting,
// so a slow pump sees one tick, not a backlog, and a killed timer has nothing
// left in flight. After a tick is taken the timer is next due one period
// after that moment.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

#include "../shared/CoreInternal.h"
#include "port/annotated_mutex.h"
#include "port/message.h"
#include "port/sync.h"

namespace {
using Clock = std::chrono::steady_clock;

// The platform's shortest and longest timer periods.
constexpr UINT kMinTimerPeriod = 10;
constexpr UINT kMaxTimerPeriod = 0x7FFFFFFF;

struct CThreadTimer {
    UINT m_uElapse;
    TIMERPROC m_pfnProc;
    Clock::time_point m_tpDue;
};

class CThreadQueue {
public:
    port::CMutex m_mtx;
    std::condition_variable m_cvWake;
    std::deque<MSG> m_queMsg SHD_GUARDED_BY(m_mtx);
    bool m_bQuit SHD_GUARDED_BY(m_mtx) = false;
    int m_nExitCode SHD_GUARDED_BY(m_mtx) = 0;
    // Only the owning thread sets, kills and takes its timers; the lock still
    // covers them because GetMessageW reads them while others post.
    std::map<UINT_PTR, CThreadTimer> m_mapTimers SHD_GUARDED_BY(m_mtx);
    UINT_PTR m_uNextTimerId SHD_GUARDED_BY(m_mtx) = 1;
};

class CQueueRegistry {
public:
    std::shared_ptr<CThreadQueue> FindOrMake(DWORD id)
    {
        port::CMutexLock lock(m_mtx);
        auto& slot = m_mapQueues[id];
        if (!slot) {
            slot = std::make_shared<CThreadQueue>();
        }
        return slot;
    }

    void Remove(DWORD id, const std::shared_ptr<CThreadQueue>& queue)
    {
        port::CMutexLock lock(m_mtx);
        auto it = m_mapQueues.find(id);
        if (it != m_mapQueues.end() && it->second == queue) {
            m_mapQueues.erase(it);
        }
    }

private:
    port::CMutex m_mtx;
    std::unordered_map<DWORD, std::shared_ptr<CThreadQueue>> m_mapQueues SHD_GUARDED_BY(m_mtx);
};

// Never destroyed: detached threads may post while the process exits.
CQueueRegistry& Registry()
{
    static CQueueRegistry* s_pRegistry = new CQueueRegistry;
    return *s_pRegistry;
}

// The calling thread's own queue; it leaves the registry when the thread ends.
class COwnQueue {
public:
    COwnQueue() = default;
    COwnQueue(const COwnQueue&) = delete;
    COwnQueue& operator=(const COwnQueue&) = delete;

    ~COwnQueue() { Drop(); }

    // A parked worker thread runs each task under a new thread id: each task
    // gets a queue (and timers) of its own, as a thread of its own would.
    CThreadQueue& Get()
    {
        const DWORD id = GetCurrentThreadId();
        if (!m_spQueue || m_dwThreadId != id) {
            Drop();
            m_dwThreadId = id;
            m_spQueue = Registry().FindOrMake(id);
        }
        return *m_spQueue;
    }

    CThreadQueue* Peek() { return m_spQueue && m_dwThreadId == GetCurrentThreadId() ? m_spQueue.get() : nullptr; }

private:
    void Drop()
    {
        if (m_spQueue) {
            Registry().Remove(m_dwThreadId, m_spQueue);
            m_spQueue.reset();
        }
    }

    DWORD m_dwThreadId = 0;
    std::shared_ptr<CThreadQueue> m_spQueue;
};

thread_local COwnQueue t_ownQueue;

MSG MakeMsg(UINT message, WPARAM wParam, LPARAM lParam)
{
    MSG msg{};
    msg.hwnd = nullptr;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.time = GetTickCount();
    return msg;
}
}  // namespace

BOOL GetMessageW(MSG* lpMsg, HWND /*hWnd*/, UINT /*wMsgFilterMin*/, UINT /*wMsgFilterMax*/)
{
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    CThreadQueue& queue = t_ownQueue.Get();
    port::CMutexLock lock(queue.m_mtx);
    for (;;) {
        if (!queue.m_queMsg.empty()) {
            *lpMsg = queue.m_queMsg.front();
            queue.m_queMsg.pop_front();
            return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        }
        if (queue.m_bQuit) {
            queue.m_bQuit = false;
            *lpMsg = MakeMsg(WM_QUIT, static_cast<WPARAM>(queue.m_nExitCode), 0);
            return FALSE;
        }
        auto itNext = std::min_element(queue.m_mapTimers.begin(), queue.m_mapTimers.end(),
                                       [](const auto& a, const auto& b) {
                                           return a.second.m_tpDue < b.second.m_tpDue;
                                       });
        if (itNext == queue.m_mapTimers.end()) {
            lock.Wait(queue.m_cvWake);
            continue;
        }
        const Clock::time_point now = Clock::now();
        CThreadTimer& timer = itNext->second;
        if (timer.m_tpDue <= now) {
            timer.m_tpDue = now + std::chrono::milliseconds(timer.m_uElapse);
            *lpMsg = MakeMsg(WM_TIMER, itNext->first, reinterpret_cast<LPARAM>(timer.m_pfnProc));
            return TRUE;
        }
        lock.WaitUntil(queue.m_cvWake, timer.m_tpDue);
    }
}

BOOL TranslateMessage(const MSG* /*lpMsg*/)
{
    return FALSE;
}

LRESULT DispatchMessageW(const MSG* lpMsg)
{
    if (lpMsg == nullptr || lpMsg->message != WM_TIMER || lpMsg->lParam == 0) {
        return 0;
    }
    // Only a live timer of this thread with that very procedure is called: a
    // tick taken before KillTimer, or a forged WM_TIMER, calls nothing.
    CThreadQueue* queue = t_ownQueue.Peek();
    if (queue == nullptr) {
        return 0;
    }
    TIMERPROC proc = nullptr;
    {
        port::CMutexLock lock(queue->m_mtx);
        auto it = queue->m_mapTimers.find(lpMsg->wParam);
        if (it == queue->m_mapTimers.end() || reinterpret_cast<LPARAM>(it->second.m_pfnProc) != lpMsg->lParam) {
            return 0;
        }
        proc = it->second.m_pfnProc;
    }
    // Called without the lock: the procedure may set or kill timers, its own too.
    proc(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, lpMsg->time);
    return 0;
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    if (!port::detail::IsIssuedThreadId(idThread)) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    std::shared_ptr<CThreadQueue> spTarget;
    CThreadQueue* target = nullptr;
    if (idThread == GetCurrentThreadId()) {
        target = &t_ownQueue.Get();
    } else {
        spTarget = Registry().FindOrMake(idThread);
        target = spTarget.get();
    }
    {
        port::CMutexLock lock(target->m_mtx);
        target->m_queMsg.push_back(MakeMsg(Msg, wParam, lParam));
    }
    target->m_cvWake.notify_one();
    return TRUE;
}

void PostQuitMessage(int nExitCode)
{
    CThreadQueue& queue = t_ownQueue.Get();
    port::CMutexLock lock(queue.m_mtx);
    queue.m_bQuit = true;
    queue.m_nExitCode = nExitCode;
}

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc)
{
    if (hWnd != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);  // no windows here, only thread timers
        return 0;
    }
    const UINT period = std::clamp(uElapse, kMinTimerPeriod, kMaxTimerPeriod);
    CThreadQueue& queue = t_ownQueue.Get();
    port::CMutexLock lock(queue.m_mtx);
    const CThreadTimer timer{period, lpTimerFunc, Clock::now() + std::chrono::milliseconds(period)};
    if (nIDEvent != 0) {
        auto it = queue.m_mapTimers.find(nIDEvent);
        if (it != queue.m_mapTimers.end()) {
            it->second = timer;
            return nIDEvent;
        }
    }
    UINT_PTR id = queue.m_uNextTimerId++;
    while (id == 0 || queue.m_mapTimers.count(id) != 0) {
        id = queue.m_uNextTimerId++;
    }
    queue.m_mapTimers.emplace(id, timer);
    return id;
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent)
{
    CThreadQueue* queue = t_ownQueue.Peek();
    if (hWnd != nullptr || queue == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    port::CMutexLock lock(queue->m_mtx);
    if (queue->m_mapTimers.erase(uIDEvent) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}
