/*
 * Starts one child process at a time with posix_spawn, wires its three standard streams and reaps
 * it with wait4. Start turns a command into file actions, spawn attributes and exec arrays, then
 * records the pid and a pidfd that becomes readable when the child ends. A positive m_pid means a
 * child not yet reaped; signalling, waiting and the destructor all test it first. A successful
 * Wait clears it, after which Start may be called again. Wait hands back the raw wait status,
 * which the three free functions take apart.
 */
#include "port/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "port/escape.h"

extern char** environ;

namespace port {

namespace {

// The argument or environment strings and the null-ended array of pointers
// into them that exec takes.
class CExecArray {
public:
    // The pointers refer to the character storage of m_vecStrings, so the strings must not change
    // or move once the array is built.
    explicit CExecArray(std::vector<std::string> vecStrings) : m_vecStrings(std::move(vecStrings))
    {
        for (std::string& str : m_vecStrings) {
            m_vecPointers.push_back(str.data());
        }
        m_vecPointers.push_back(nullptr);
    }
    char* const* Get() const { return m_vecPointers.data(); }

private:
    std::vector<std::string> m_vecStrings;
    std::vector<char*> m_vecPointers;
};

// posix_spawn's attribute and file-action objects, destroyed on every way out.
struct CSpawnObjects {
    CSpawnObjects()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    // Both objects may own memory, which is why copying is deleted: a copy would destroy the same
    // storage twice.
    ~CSpawnObjects()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    CSpawnObjects(const CSpawnObjects&) = delete;
    CSpawnObjects& operator=(const CSpawnObjects&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

}  // namespace

// Kills the whole group and then blocks until the child is reaped, so no zombie is left behind.
// After a successful Wait there is nothing to do.
CChildProcess::~CChildProcess()
{
    if (m_pid > 0) {
        SignalGroup(SIGKILL);
        Wait();
    }
}

bool CChildProcess::Start(const CChildCommand& command, std::string& strError)
{
    if (m_pid > 0) {
        strError = "a child is already running";
        return false;
    }
    CSpawnObjects spawn;
    // The child's ends of the pipes: closed here once the child has its copies.
    CUniqueFd fdChildEnd[3];
    for (int nStream = 0; nStream < 3; ++nStream) {
        const CChildStream& stream = command.streams[nStream];
        switch (stream.eKind) {
        case CChildStream::EKind::Inherit:
            break;
        case CChildStream::EKind::Pipe: {
            int fds[2] = {-1, -1};
            // O_CLOEXEC keeps the original descriptors out of the child; only the copies made by
            // dup2 survive exec. Were the child to keep the write end of its own input, it would
            // never read end of file there.
            if (::pipe2(fds, O_CLOEXEC) != 0) {
                strError = std::string("cannot make a pipe: ") + std::generic_category().message(errno);
                return false;
            }
            // Stream 0 flows towards the child, so it gets the read end fds[0] and this side keeps
            // fds[1]; for streams 1 and 2 the ends are swapped.
            const bool bChildReads = nStream == 0;
            fdChildEnd[nStream].Reset(fds[bChildReads ? 0 : 1]);
            m_fdPipe[nStream].Reset(fds[bChildReads ? 1 : 0]);
            posix_spawn_file_actions_adddup2(&spawn.actions, fdChildEnd[nStream].Get(), nStream);
            break;
        }
        case CChildStream::EKind::Fd:
            posix_spawn_file_actions_adddup2(&spawn.actions, stream.fd, nStream);
            break;
        case CChildStream::EKind::File:
            // Opened in the child: stream 0 must name an existing file, while an output file is
            // created, or emptied if it exists. Mode 0600 applies only on creation.
            posix_spawn_file_actions_addopen(&spawn.actions, nStream, stream.strPath.c_str(),
                                             nStream == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
            break;
        }
    }
    sigset_t setNone;
    sigset_t setDefault;
    sigemptyset(&setNone);
    sigemptyset(&setDefault);
    // Ignored signals stay ignored across exec, so without this reset a parent that ignores
    // SIGPIPE would pass that on to the child.
    for (int nSignal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&setDefault, nSignal);
    }
    posix_spawnattr_setsigmask(&spawn.attr, &setNone);
    posix_spawnattr_setsigdefault(&spawn.attr, &setDefault);
    // Group 0 makes the child the leader of a new group numbered by its own pid, which is what
    // SignalGroup relies on.
    posix_spawnattr_setpgroup(&spawn.attr, 0);
    // The attribute values set above take effect only when their flags are set here.
    posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> vecArgv = {command.strArg0.empty() ? command.strProgram : command.strArg0};
    vecArgv.insert(vecArgv.end(), command.vecArgs.begin(), command.vecArgs.end());
    const CExecArray argv(std::move(vecArgv));
    std::optional<CExecArray> optEnvp;
    if (command.optEnv) {
        // Built in place, so the pointers are taken from the strings' final location. A given
        // environment replaces the inherited one entirely.
        optEnvp.emplace(*command.optEnv);
    }
    pid_t pid = -1;
    const int nSpawn = ::posix_spawn(&pid, command.strProgram.c_str(), &spawn.actions, &spawn.attr, argv.Get(),
                                     optEnvp ? optEnvp->Get() : environ);
    // posix_spawn returns the error number instead of setting errno. The pipe ends kept on this
    // side are closed, since no child will use them.
    if (nSpawn != 0) {
        for (CUniqueFd& fd : m_fdPipe) {
            fd.Reset();
        }
        strError = "cannot start " + EscapeOutsideText(command.strProgram) + ": " +
                   std::generic_category().message(nSpawn);
        return false;
    }
    m_pid = pid;
    m_fdEnd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0)));
    return true;
}

void CChildProcess::Signal(int nSignal)
{
    // The guard matters: kill with pid -1 would signal every process the caller may reach.
    if (m_pid > 0) {
        ::kill(m_pid, nSignal);
    }
}

void CChildProcess::Kill()
{
    Signal(SIGKILL);
}

void CChildProcess::KillGroup()
{
    SignalGroup(SIGKILL);
}

bool ExitedNormally(int nStatus)
{
    return WIFEXITED(nStatus);
}

int ExitCodeOf(int nStatus)
{
    // Meaningful only when ExitedNormally holds for the same status.
    return WEXITSTATUS(nStatus);
}

int EndingSignalOf(int nStatus)
{
    return WIFSIGNALED(nStatus) ? WTERMSIG(nStatus) : 0;
}

void CChildProcess::SignalGroup(int nSignal)
{
    // The group outlives its leader: what the child started may still be in
    // it after the child itself has ended and been reaped, so it is asked
    // for by its number, which the child's pid gave it.
    if (m_pid > 0) {
        ::kill(-m_pid, nSignal);
    }
}

std::optional<int> CChildProcess::Wait(std::optional<std::chrono::milliseconds> limit, rusage* pUsage)
{
    if (m_pid <= 0) {
        return std::nullopt;
    }
    if (limit && m_fdEnd.Valid()) {
        pollfd pfd{m_fdEnd.Get(), POLLIN, 0};
        int nReady = 0;
        while ((nReady = ::poll(&pfd, 1, static_cast<int>(limit->count()))) < 0 && errno == EINTR) {
        }
        // 0 means the limit passed; the child stays unreaped and m_pid is kept, so Wait can be
        // called again.
        if (nReady != 1) {
            return std::nullopt;
        }
    }
    // With a pidfd, poll has already reported the end, so a blocking wait4 returns promptly.
    const bool bBlock = !limit || m_fdEnd.Valid();
    // Without a pidfd, a limit other than none can only be checked now.
    int nStatus = 0;
    rusage usage{};
    pid_t done = -1;
    while ((done = ::wait4(m_pid, &nStatus, bBlock ? 0 : WNOHANG, &usage)) < 0 && errno == EINTR) {
    }
    // WNOHANG yields 0 while the child still runs, which ends here as no result, just like an
    // error.
    if (done != m_pid) {
        return std::nullopt;
    }
    // Once reaped, the pid may be given to another process, so it must not be signalled any more.
    m_pid = -1;
    m_fdEnd.Reset();
    if (pUsage != nullptr) {
        *pUsage = usage;
    }
    return nStatus;
}

}  // namespace port
