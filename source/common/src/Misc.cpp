// Thread bookkeeping and the assertion reporter.
#include <atomic>

#include "ZRCommon.h"
#include "ZRTestHooks.h"
#include "port/annotated_mutex.h"
#include "port/crt.h"

namespace {
// Both ids read 0 until SetMainAndLogicThreadId has run.
std::atomic<DWORD> s_dwMainThreadId{0};
std::atomic<DWORD> s_dwLogicThreadId{0};

port::CMutex s_mtxAssertObserver;
Util::Test::AssertObserver s_fnAssertObserver SHD_GUARDED_BY(s_mtxAssertObserver);
}  // namespace

namespace ZRTimerService {
void ClearCallingThread();  // ZRTimer.cpp
}

void ZRAssert(const wchar_t* message, const wchar_t* file, int line)
{
    // A null text becomes an empty one, because both the %s conversions and the observer get these
    // pointers.
    const wchar_t* pszMessage = message ? message : L"";
    const wchar_t* pszFile = file ? file : L"";
    crt::fwprintf(stderr, L"ZRAssert: %s (%s, line %d)\n", pszMessage, pszFile, line);

    // Copied out so that an observer may replace itself without deadlock.
    Util::Test::AssertObserver fnObserver;
    {
        port::CMutexLock lock(s_mtxAssertObserver);
        fnObserver = s_fnAssertObserver;
    }
    // Runs unlocked on the copy, so another thread may replace the observer meanwhile and this
    // call still finishes with the old one.
    if (fnObserver) {
        fnObserver(Util::Test::AssertRecord{pszMessage, pszFile, line});
    }
}

namespace Util::Misc {

void SetMainAndLogicThreadId(DWORD dwMainThreadId, DWORD dwLogicThreadId)
{
    // Two separate atomic stores: a thread that reads in between can see the new main id beside
    // the old logic id.
    s_dwMainThreadId = dwMainThreadId;
    s_dwLogicThreadId = dwLogicThreadId;
}

DWORD GetMainThreadId()
{
    return s_dwMainThreadId;
}

DWORD GetLogicThreadId()
{
    return s_dwLogicThreadId;
}

void ClearDeadQueue()
{
    ZRTimerService::ClearCallingThread();
}

}  // namespace Util::Misc

namespace Util::Test {

void SetAssertObserver(AssertObserver observer)
{
    port::CMutexLock lock(s_mtxAssertObserver);
    // An empty observer switches the notice off, since ZRAssert tests its copy before the call.
    s_fnAssertObserver = std::move(observer);
}

}  // namespace Util::Test
