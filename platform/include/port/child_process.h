// Starting another program with its standard streams connected as asked:
// inherited, a pipe whose other end this process holds, a descriptor of this
// process, or a file opened for it. The child runs in a process group of its
// own, so that it and everything it starts can be ended together, and a
// terminal's Ctrl-C reaches this process alone, which decides. The object
// owns the child: one still running when it goes is killed with its group
// and reaped, so that no child outlives its owner unseen.
//
// On Windows the child is started by CreateProcessW with its arguments quoted
// by the C run-time's rules, in a new process group (a console's Ctrl-C
// does not reach it) and in a job object of its own, which is its group:
// what it starts joins the job, and whatever is left in the job ends with
// the owner (the object, or the process, however it ends). It inherits its three streams and nothing
// else. Descriptors are the C run-time's; the wait status is the child's exit
// code; a File stream named "/dev/null" is the system's NUL.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "port/unique_fd.h"
#ifdef _WIN32
#include "port/win/child_process.h"
#else
#include "port/posix/child_process.h"
#endif

namespace port {

namespace detail {
struct CChildAccess;
}  // namespace detail

struct CChildStream {
    enum class EKind { Inherit, Pipe, Fd, File };
    EKind eKind = EKind::Inherit;
    int fd = -1;          // Fd: the descriptor the child gets; it stays the caller's
    std::string strPath;  // File: read for standard input, else written (created, truncated)

    static CChildStream Inherit() { return {}; }
    static CChildStream Pipe() { return {EKind::Pipe, -1, {}}; }
    static CChildStream Fd(int fd) { return {EKind::Fd, fd, {}}; }
    static CChildStream File(std::string strPath) { return {EKind::File, -1, std::move(strPath)}; }
};

// What to start, and where its standard streams go.
struct CChildCommand {
    std::string strProgram;                          // a path: PATH is not searched
    std::string strArg0;                             // empty: strProgram
    std::vector<std::string> vecArgs;                // the arguments after argv[0]
    std::optional<std::vector<std::string>> optEnv;  // "NAME=value" each; none: this process's environment
    CChildStream streams[3];                         // standard input, output, error
};

class CChildProcess {
public:
    CChildProcess() = default;
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // The child gets an empty signal mask and the default actions of SIGPIPE,
    // SIGINT, SIGTERM and SIGHUP, whatever this process blocks or ignores.
    // False with the reason when it could not be started.
    bool Start(const CChildCommand& command, std::string& strError);

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    // This process's end of a Pipe stream (0, 1 or 2); it may be closed early.
    CUniqueFd& PipeEnd(int nStream) { return m_fdPipe[nStream]; }
    // Readable once the child has ended (a pidfd); -1 where the system gives
    // none (Windows among them), and then only Wait with a limit and TryWait
    // tell the end. RunChild (port/run_child.h) watches for the end on every
    // system.
    int EndFd() const { return m_fdEnd.Get(); }

    // The child alone, or the child and everything in its process group.
    // Windows: SIGTERM and SIGBREAK become Ctrl-Break for the child's group
    // (the console's only event that can be aimed at one); any other signal
    // ends the child, or its whole job, at once with status 128+n.
    void Signal(int nSignal);
    void SignalGroup(int nSignal);
    // Ends the child alone, or its group, at once (SIGKILL on Linux).
    void Kill();
    void KillGroup();

    // The raw wait status once the child has ended, reaping it; nothing when
    // the limit passed first (no limit: as long as it takes).
    std::optional<int> Wait(std::optional<std::chrono::milliseconds> limit = std::nullopt, rusage* pUsage = nullptr);
    std::optional<int> TryWait() { return Wait(std::chrono::milliseconds(0)); }

private:
    // The layer's own code that waits for the end as the system allows.
    friend struct detail::CChildAccess;

    pid_t m_pid = -1;
    CUniqueFd m_fdEnd;
    CUniqueFd m_fdPipe[3];
    detail::CChildSystemPart m_system;  // what only one system keeps of a child
};

// A wait status read the same way on both systems: whether the child ended
// by itself and with which code, or by which signal (never on Windows).
bool ExitedNormally(int nStatus);
int ExitCodeOf(int nStatus);
int EndingSignalOf(int nStatus);

}  // namespace port
