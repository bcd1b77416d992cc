// Running a child to its end on POSIX: one poll loop feeds standard input,
// reads standard error and watches for the end of the child (its pidfd, or a
// reap every 20 ms without one), the stop (an eventfd) and the limit.
#include "port/run_child.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "../shared/RunChildParts.h"
#include "port/annotated_mutex.h"
#include "port/child_process.h"
#include "port/thread_annotations.h"
#include "port/unique_fd.h"

namespace port {

struct CChildStop::CState {
    mutable CMutex mtx;
    pid_t pidGroup SHD_GUARDED_BY(mtx) = -1;  // the group of the child that runs
    bool bStopped SHD_GUARDED_BY(mtx) = false;
    CUniqueFd fdWake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // readable once stopped
};

CChildStop::CChildStop() : m_upState(std::make_unique<CState>()) {}

CChildStop::~CChildStop() = default;

void CChildStop::Stop()
{
    CMutexLock lock(m_upState->mtx);
    m_upState->bStopped = true;
    if (m_upState->pidGroup > 0) {
        ::kill(-m_upState->pidGroup, SIGKILL);
    }
    const std::uint64_t ullOne = 1;
    [[maybe_unused]] const ssize_t nWritten = ::write(m_upState->fdWake.Get(), &ullOne, sizeof(ullOne));
}

bool CChildStop::Stopped() const
{
    CMutexLock lock(m_upState->mtx);
    return m_upState->bStopped;
}

namespace {

// A write to a pipe whose reader has gone must fail with EPIPE, not end the
// process: SIGPIPE is held back in this thread while the child runs, and one
// that the run raised is taken away before the mask is restored.
class CSigPipeHeld {
public:
    CSigPipeHeld()
    {
        sigemptyset(&m_setPipe);
        sigaddset(&m_setPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_setPipe, &m_setOld);
    }
    ~CSigPipeHeld()
    {
        if (!sigismember(&m_setOld, SIGPIPE)) {
            const timespec zero{};
            while (::sigtimedwait(&m_setPipe, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_setOld, nullptr);
    }
    CSigPipeHeld(const CSigPipeHeld&) = delete;
    CSigPipeHeld& operator=(const CSigPipeHeld&) = delete;

private:
    sigset_t m_setPipe;
    sigset_t m_setOld;
};

}  // namespace

CChildRunResult RunChild(const CChildRun& run)
{
    using EEnd = CChildRunResult::EEnd;
    CChildRunResult result;
    const CChildCommand command = detail::ChildCommandOf(run);
    const CSigPipeHeld sigPipeHeld;
    CChildProcess child;
    CChildStop::CState* pStop = run.pStop != nullptr ? run.pStop->m_upState.get() : nullptr;
    // Started under the stop's lock, so that a Stop either prevents the start
    // or finds the group.
    if (pStop != nullptr) {
        CMutexLock lock(pStop->mtx);
        if (pStop->bStopped) {
            result.eEnd = EEnd::kStoppedBeforeStart;
            return result;
        }
        if (!child.Start(command, result.strError)) {
            return result;
        }
        pStop->pidGroup = child.Pid();
    } else if (!child.Start(command, result.strError)) {
        return result;
    }
    CUniqueFd& fdIn = child.PipeEnd(0);
    CUniqueFd& fdErr = child.PipeEnd(2);
    ::fcntl(fdIn.Get(), F_SETFL, O_NONBLOCK);
    ::fcntl(fdErr.Get(), F_SETFL, O_NONBLOCK);

    const std::string& strInput = run.strInput;
    const auto deadline = std::chrono::steady_clock::now() + run.limit;
    std::size_t nWritten = 0;
    bool bEnded = false;
    bool bTimedOut = false;
    bool bStopped = false;
    std::optional<int> optReaped;
    const auto ReadErrors = [&] {
        char szBuffer[65536];
        ssize_t nRead = 0;
        // A bounded number of reads at a time, so that a child that never
        // stops writing cannot keep the loop from its deadline.
        for (int nReads = 0; nReads < 64 && (nRead = ::read(fdErr.Get(), szBuffer, sizeof(szBuffer))) > 0; ++nReads) {
            detail::KeepErrors(result.strErrors, szBuffer, static_cast<std::size_t>(nRead), run.nMaxErrorKept);
        }
        if (nRead == 0) {
            fdErr.Reset();
        }
    };
    if (strInput.empty()) {
        fdIn.Reset();
    }
    while (!bEnded) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            bTimedOut = true;
            break;
        }
        pollfd fds[4] = {{fdIn.Get(), POLLOUT, 0},
                         {fdErr.Get(), POLLIN, 0},
                         {child.EndFd(), POLLIN, 0},
                         {pStop != nullptr ? pStop->fdWake.Get() : -1, POLLIN, 0}};
        // Without a pidfd the end is looked for every 20 ms.
        const int nWaitMs = child.EndFd() >= 0 ? static_cast<int>(left.count() + 1)
                                               : static_cast<int>(std::min<long long>(left.count() + 1, 20));
        if (::poll(fds, 4, nWaitMs) < 0 && errno != EINTR) {
            result.strError = port::ErrnoText(errno);
            break;
        }
        if (fdIn.Valid() && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n = ::write(fdIn.Get(), strInput.data() + nWritten, strInput.size() - nWritten);
            if (n > 0) {
                nWritten += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                result.nWriteErrno = errno;  // EPIPE: the child stopped reading; SIGPIPE is held
                fdIn.Reset();
            }
            if (nWritten == strInput.size()) {
                fdIn.Reset();  // the end of the input
            }
        }
        if (fdErr.Valid() && fds[1].revents != 0) {
            ReadErrors();
        }
        if (run.pStop != nullptr && run.pStop->Stopped()) {
            bStopped = true;
            break;
        }
        if (child.EndFd() >= 0) {
            bEnded = (fds[2].revents & POLLIN) != 0;
        } else {
            // No pidfd: the end is seen by reaping; the group keeps the
            // number it had.
            const pid_t pgid = child.Pid();
            optReaped = child.TryWait();
            if (optReaped) {
                ::kill(-pgid, SIGKILL);
                bEnded = true;
            }
        }
    }
    if (pStop != nullptr) {
        CMutexLock lock(pStop->mtx);
        pStop->pidGroup = -1;
    }
    // The child has ended (not yet reaped, so its group keeps its number) or
    // must end now: either way what is left of its group goes.
    const std::optional<int> optStatus = optReaped ? optReaped : (child.SignalGroup(SIGKILL), child.Wait());
    if (fdErr.Valid()) {
        ReadErrors();
    }
    result.bInputTaken = nWritten == strInput.size();
    detail::TellRunEnd(result, bStopped, bTimedOut, bEnded, optStatus, errno);
    return result;
}

std::string FindOnPath(const std::string& strPathVariable, const std::string& strName)
{
    std::size_t nStart = 0;
    while (nStart <= strPathVariable.size()) {
        std::size_t nEnd = strPathVariable.find(':', nStart);
        if (nEnd == std::string::npos) {
            nEnd = strPathVariable.size();
        }
        // An empty entry means the working directory, as the shell takes it.
        std::string strCandidate = nEnd > nStart ? strPathVariable.substr(nStart, nEnd - nStart) : ".";
        strCandidate += '/';
        strCandidate += strName;
        struct stat st {};
        if (::stat(strCandidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(strCandidate.c_str(), X_OK) == 0) {
            return strCandidate;
        }
        nStart = nEnd + 1;
    }
    return std::string();
}

}  // namespace port
