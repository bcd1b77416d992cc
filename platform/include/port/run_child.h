// Running another program to its end, the same way on both systems: its
// standard input fed from text, its standard output going where the caller
// says, its standard error read while it runs, all within a time limit and
// until another thread stops it. The child runs in a group of its own (a
// process group, on Windows a job), and whatever is left of that group goes
// when the run ends, so nothing it started outlives it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace port {

class CChildStop;

// What to run, on what, and for how long.
struct CChildRun {
    std::string strProgram;            // a path: PATH is not searched (FindOnPath)
    std::string strArg0;               // empty: strProgram
    std::vector<std::string> vecArgs;  // the arguments after argv[0]
    std::string strInput;              // all of standard input, which is closed after it
    int fdOut = -1;                    // the descriptor standard output goes to; it stays the caller's
    std::chrono::milliseconds limit{0};
    // The first this many bytes of standard error are kept, the rest read and
    // dropped, so that a chatty child can neither block nor fill the memory.
    std::size_t nMaxErrorKept = std::size_t{64} * 1024;
    CChildStop* pStop = nullptr;  // may be null
};

struct CChildRunResult {
    enum class EEnd {
        kEnded,               // the child ended by itself: nStatus
        kTimedOut,            // the limit passed; the child was ended with its group
        kStopped,             // the stop came while it ran; it was ended with its group
        kStoppedBeforeStart,  // the stop had come already: nothing was started
        kFailed,              // it could not be started or watched: strError says why
    };
    EEnd eEnd = EEnd::kFailed;
    int nStatus = 0;           // kEnded: the wait status (ExitedNormally, port/child_process.h)
    bool bInputTaken = false;  // all of strInput was written
    int nWriteErrno = 0;       // why not, when it was not (EPIPE: the child stopped reading)
    std::string strErrors;     // what it said on standard error, as it said it (capped)
    std::string strError;      // kFailed: the reason
};

// Ends runs from another thread: when a signal or a time-out ends the
// caller's work, the child must not outlive the program. Once stopped it
// stays stopped, so that a run about to start does not start. Safe to use
// from any thread; it must outlive the runs that use it.
class CChildStop {
public:
    CChildStop();
    ~CChildStop();
    CChildStop(const CChildStop&) = delete;
    CChildStop& operator=(const CChildStop&) = delete;

    // Ends the group of the child that runs at once (the caller may be about
    // to end the process) and wakes its run, which then returns kStopped.
    void Stop();
    bool Stopped() const;

private:
    friend CChildRunResult RunChild(const CChildRun& run);
    struct CState;  // each system's
    std::unique_ptr<CState> m_upState;
};

// Runs the program to its end, its limit or its stop. Watches for the end of
// the child itself, not of its standard error, which a process it started may
// hold open. A write to its standard input after it stopped reading fails
// (nWriteErrno) rather than ending this process.
CChildRunResult RunChild(const CChildRun& run);

// The program strName as the PATH value finds it, or "" when none is there:
// on Linux an executable regular file in a folder of the ':'-separated list
// (an empty entry is the working folder, as the shell takes it); on Windows
// strName + ".exe" in a folder of the ';'-separated list (an entry in quotes
// is the folder within them, an empty one is none).
std::string FindOnPath(const std::string& strPathVariable, const std::string& strName);

}  // namespace port
