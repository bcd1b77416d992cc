// The ending events on Windows: the console's control events. Invariants:
// the first event that comes is kept until a wait takes it (later ones are
// dropped: the run ends on the first); the manual-reset event g_hEnding is
// set exactly while one is kept. The handler runs on a thread of the
// system's and never returns, so that the system does not end the process
// (for a closing console, logoff or shutdown, about 5 s after a handler
// returns) before the watcher has written the report and the summary line
// and ended the process itself.
#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "port/ending_hooks.h"
#include "port/run_signals.h"
#include "port/windows.h"

namespace port {

namespace {
std::atomic<EEnding> g_eKept{EEnding::None};
// Made by TakeEndingEvents, never closed: the handler may run at any time
// until the process ends.
HANDLE g_hEnding = nullptr;

EEnding EndingOfControl(DWORD dwType)
{
    switch (dwType) {
    case CTRL_C_EVENT:
        return EEnding::Interrupt;
    case CTRL_BREAK_EVENT:
        return EEnding::Terminate;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        return EEnding::HangUp;
    default:
        return EEnding::None;
    }
}

BOOL WINAPI OnConsoleControl(DWORD dwType)
{
    const EEnding eEnding = EndingOfControl(dwType);
    if (eEnding == EEnding::None || g_hEnding == nullptr) {
        return FALSE;  // the next handler, the system's own at last, decides
    }
    EEnding eNone = EEnding::None;
    g_eKept.compare_exchange_strong(eNone, eEnding);
    SetEvent(g_hEnding);
    // The watcher ends the process; until then this thread holds the system
    // off. Without a watcher the event waits for one, as a blocked signal
    // stays pending on Linux.
    Sleep(INFINITE);
    return TRUE;
}

DWORD WINAPI DeliverOnThread(LPVOID pType)
{
    return static_cast<DWORD>(OnConsoleControl(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(pType))));
}

DWORD ControlOf(EEnding eEnding)
{
    switch (eEnding) {
    case EEnding::Interrupt:
        return CTRL_C_EVENT;
    case EEnding::Terminate:
        return CTRL_BREAK_EVENT;
    default:
        return CTRL_CLOSE_EVENT;
    }
}
}  // namespace

void TakeEndingEvents()
{
    // A process started in a new process group (or by a parent that ignored
    // it) begins with Ctrl-C ignored; it must still end the run with a report.
    SetConsoleCtrlHandler(nullptr, FALSE);
    // Installed once: a second call (tests make several) must not add it again.
    if (g_hEnding == nullptr) {
        g_hEnding = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    }
}

CEndingWait::CEndingWait()
{
    m_system.hWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CEndingWait::~CEndingWait()
{
    if (m_system.hWake != nullptr) {
        CloseHandle(m_system.hWake);
    }
}

void CEndingWait::Wake()
{
    if (m_system.hWake != nullptr) {
        SetEvent(m_system.hWake);
    }
}

EEnding CEndingWait::Wait(std::optional<std::chrono::milliseconds> limit)
{
    // The event is reset before the kept one is taken, so that one coming
    // in between sets it again and is seen by the next wait.
    const auto Take = [] {
        ResetEvent(g_hEnding);
        return g_eKept.exchange(EEnding::None);
    };
    if (g_hEnding != nullptr && g_eKept.load() != EEnding::None) {
        return Take();
    }
    const DWORD dwWaitMs = limit ? static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(limit->count(), 0))
                                 : INFINITE;
    HANDLE handles[2] = {m_system.hWake, g_hEnding};
    WaitForMultipleObjects(g_hEnding != nullptr ? 2 : 1, handles, FALSE, dwWaitMs);
    if (g_hEnding != nullptr && g_eKept.load() != EEnding::None) {
        return Take();
    }
    return EEnding::None;
}

void EndProcessOf(EEnding eEnding)
{
    int nSignal = 1;  // SIGHUP's number on POSIX, for the same status
    if (eEnding == EEnding::Interrupt) {
        nSignal = 2;
    } else if (eEnding == EEnding::Terminate) {
        nSignal = 15;
    }
    std::_Exit(128 + nSignal);
}

void testhooks::DeliverEnding(EEnding eEnding)
{
    // The system calls the handler on a new thread; so does this.
    const HANDLE hThread = CreateThread(nullptr, 0, DeliverOnThread,
                                        reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(ControlOf(eEnding))), 0,
                                        nullptr);
    if (hThread != nullptr) {
        CloseHandle(hThread);
    }
}

}  // namespace port
