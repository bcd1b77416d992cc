// The events that end a run from outside, and the wait of the thread that
// watches the run for them.
//
// On Linux they are the signals SIGINT, SIGTERM and SIGHUP, blocked in every
// thread from TakeEndingEvents on, so that the watcher's wait alone takes
// them (a signalfd) and the run ends from an ordinary thread. On Windows they
// are the console's control events, which a handler of the system's
// (SetConsoleCtrlHandler) takes on a thread of the system's own: Ctrl-C as
// SIGINT, Ctrl-Break as SIGTERM, and the console's closing, the user's logoff
// and the system's shutdown as SIGHUP. The handler hands the event to the
// wait and never returns: the system ends a process whose handler returns
// from a closing console (about 5 s later), and the watcher ends the process
// itself once the report and the summary line are out.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#ifdef _WIN32
#include "port/win/run_signals.h"
#else
#include "port/posix/run_signals.h"
#endif

namespace port {

enum class EEnding { None, Interrupt, Terminate, HangUp };

// The signal's name that the run's report and summary give the event:
// "SIGINT", "SIGTERM" or "SIGHUP", on both systems.
inline std::string EndingName(EEnding eEnding)
{
    switch (eEnding) {
    case EEnding::Interrupt:
        return "SIGINT";
    case EEnding::Terminate:
        return "SIGTERM";
    case EEnding::HangUp:
        return "SIGHUP";
    case EEnding::None:
        break;
    }
    return "no signal";
}

// The exit status that EndProcessOf gives the event: 128 and the signal's
// number, as a shell shows it (130, 143, 129), on both systems.
inline int EndingStatus(EEnding eEnding)
{
    switch (eEnding) {
    case EEnding::Interrupt:
        return 128 + 2;
    case EEnding::Terminate:
        return 128 + 15;
    case EEnding::HangUp:
        return 128 + 1;
    case EEnding::None:
        break;
    }
    return 0;
}

// First thing in the program, before any thread exists. Linux: the three
// signals are blocked in the calling thread and every thread it starts; a
// SIGHUP that the program was started with ignored (nohup) stays ignored;
// SIGPIPE is ignored from then on, so that a console that goes away does not
// end the run. Windows: the console control handler is installed, and Ctrl-C
// is taken even when the program was started with it ignored (a new process
// group starts so), as SIGINT is on Linux.
void TakeEndingEvents();

// The watcher's wait: for a wake-up, an ending event or the end of a limit.
// An event that came before the wait existed is taken by its first wait.
class CEndingWait {
public:
    CEndingWait();
    ~CEndingWait();
    CEndingWait(const CEndingWait&) = delete;
    CEndingWait& operator=(const CEndingWait&) = delete;

    // From any thread: the wait returns (None) soon, or at once if it waits.
    void Wake();
    // The ending event that ended the wait, or None for a wake-up, the end of
    // the limit (none: no limit) or an interruption; the caller looks again.
    EEnding Wait(std::optional<std::chrono::milliseconds> limit);

private:
    detail::CEndingWaitSystemPart m_system;  // what the system waits on
};

// Ends the process as the event would have, without destructors. Linux: by
// the signal itself, so that a shell sees 128+n and an interactive one knows
// that the user stopped it. Windows: exit status 128+n as well (130 for
// Ctrl-C, 143 for Ctrl-Break, 129 for a closing console, logoff or shutdown).
[[noreturn]] void EndProcessOf(EEnding eEnding);

}  // namespace port
