// Critical sections, interlocked counts, thread ids, tick count, sleep and the
// per-thread last-error code.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "../shared/CoreInternal.h"
#include "port/sync.h"

void InitializeCriticalSection(LPCRITICAL_SECTION pcs)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&pcs->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void DeleteCriticalSection(LPCRITICAL_SECTION pcs)
{
    pthread_mutex_destroy(&pcs->mutex);
}

// The capability is the pthread mutex inside, which the analysis cannot see
// being taken or given back: these two are where the lock rules begin.
void EnterCriticalSection(LPCRITICAL_SECTION pcs) SHD_NO_THREAD_SAFETY_ANALYSIS
{
    pthread_mutex_lock(&pcs->mutex);
}

void LeaveCriticalSection(LPCRITICAL_SECTION pcs) SHD_NO_THREAD_SAFETY_ANALYSIS
{
    pthread_mutex_unlock(&pcs->mutex);
}

LONG InterlockedIncrement(volatile LONG* p)
{
    return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrement(volatile LONG* p)
{
    return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}

namespace {
std::atomic<DWORD> s_dwNextThreadId{1};
thread_local DWORD t_dwThreadId = 0;
thread_local DWORD t_dwLastError = ERROR_SUCCESS;
}  // namespace

namespace port::detail {
DWORD NewThreadId()
{
    DWORD id = s_dwNextThreadId.fetch_add(1);
    while (id == 0) {  // 0 means "no thread" to callers; skip it after a wrap
        id = s_dwNextThreadId.fetch_add(1);
    }
    return id;
}

void AdoptThreadId(DWORD id)
{
    t_dwThreadId = id;
}

bool IsIssuedThreadId(DWORD id)
{
    return id != 0 && id < s_dwNextThreadId.load();
}
}  // namespace port::detail

DWORD GetCurrentThreadId()
{
    if (t_dwThreadId == 0) {
        t_dwThreadId = port::detail::NewThreadId();
    }
    return t_dwThreadId;
}

DWORD GetCurrentProcessId()
{
    return static_cast<DWORD>(getpid());
}

DWORD GetTickCount()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                             static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms);
}

void Sleep(DWORD dwMilliseconds)
{
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    timespec rest{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

BOOL SwitchToThread()
{
    return sched_yield() == 0 ? TRUE : FALSE;
}

DWORD GetLastError()
{
    return t_dwLastError;
}

void SetLastError(DWORD dwErrCode)
{
    t_dwLastError = dwErrCode;
}
