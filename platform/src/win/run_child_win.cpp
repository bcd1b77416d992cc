// Running a child to its end on Windows, as on POSIX with what Windows has:
// its pipes cannot be polled, so one thread feeds standard input and one
// reads standard error, while the caller's thread waits for the child's
// process handle, the stop (an event) or the limit. Then the child's job is
// ended, so that nothing it started outlives it and both pipes close, which
// lets both threads end.
#include "port/run_child.h"

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "../shared/RunChildParts.h"
#include "port/annotated_mutex.h"
#include "port/child_process.h"
#include "port/crt.h"
#include "port/thread_annotations.h"
#include "port/types.h"
#include "port/unique_fd.h"

namespace port {

namespace detail {
// The layer's own access to what the child's interface does not show.
struct CChildAccess {
    static HANDLE EndHandle(const CChildProcess& child) { return child.m_system.hProcess; }
};
}  // namespace detail

struct CChildStop::CState {
    mutable CMutex mtx;
    // The child that runs: only its job is touched from the stop's thread,
    // which no wait changes (child_process_win.cpp).
    CChildProcess* pChild SHD_GUARDED_BY(mtx) = nullptr;
    bool bStopped SHD_GUARDED_BY(mtx) = false;
    HANDLE hWake = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // signalled once stopped

    CState() = default;
    CState(const CState&) = delete;
    CState& operator=(const CState&) = delete;
    ~CState()
    {
        if (hWake != nullptr) {
            CloseHandle(hWake);
        }
    }
};

CChildStop::CChildStop() : m_upState(std::make_unique<CState>()) {}

CChildStop::~CChildStop() = default;

void CChildStop::Stop()
{
    CMutexLock lock(m_upState->mtx);
    m_upState->bStopped = true;
    if (m_upState->pChild != nullptr) {
        m_upState->pChild->KillGroup();
    }
    SetEvent(m_upState->hWake);
}

bool CChildStop::Stopped() const
{
    CMutexLock lock(m_upState->mtx);
    return m_upState->bStopped;
}

CChildRunResult RunChild(const CChildRun& run)
{
    using EEnd = CChildRunResult::EEnd;
    CChildRunResult result;
    const CChildCommand command = detail::ChildCommandOf(run);
    CChildProcess child;
    CChildStop::CState* pStop = run.pStop != nullptr ? run.pStop->m_upState.get() : nullptr;
    // Started under the stop's lock, so that a Stop either prevents the start
    // or finds the child.
    if (pStop != nullptr) {
        CMutexLock lock(pStop->mtx);
        if (pStop->bStopped) {
            result.eEnd = EEnd::kStoppedBeforeStart;
            return result;
        }
        if (!child.Start(command, result.strError)) {
            return result;
        }
        pStop->pChild = &child;
    } else if (!child.Start(command, result.strError)) {
        return result;
    }
    CUniqueFd fdIn = std::move(child.PipeEnd(0));
    CUniqueFd fdErr = std::move(child.PipeEnd(2));
    const std::string& strInput = run.strInput;
    std::size_t nWritten = 0;
    std::thread thFeed([&] {
        while (nWritten < strInput.size()) {
            const unsigned nChunk = static_cast<unsigned>(std::min<std::size_t>(strInput.size() - nWritten, 65536));
            const int n = ::_write(fdIn.Get(), strInput.data() + nWritten, nChunk);
            if (n <= 0) {
                result.nWriteErrno = n < 0 ? errno : EIO;  // the child stopped reading
                break;
            }
            nWritten += static_cast<std::size_t>(n);
        }
        fdIn.Reset();  // the end of the input
    });
    std::string strErrors;
    std::thread thErrors([&] {
        char szBuffer[65536];
        int nRead = 0;
        while ((nRead = ::_read(fdErr.Get(), szBuffer, sizeof(szBuffer))) > 0) {
            detail::KeepErrors(strErrors, szBuffer, static_cast<std::size_t>(nRead), run.nMaxErrorKept);
        }
        fdErr.Reset();
    });

    HANDLE handles[2] = {detail::CChildAccess::EndHandle(child), pStop != nullptr ? pStop->hWake : nullptr};
    const DWORD dwWoken = WaitForMultipleObjects(pStop != nullptr ? 2 : 1, handles, FALSE,
                                                 static_cast<DWORD>(std::max<long long>(run.limit.count(), 0)));
    const bool bEnded = dwWoken == WAIT_OBJECT_0;
    const bool bStopped = run.pStop != nullptr && (dwWoken == WAIT_OBJECT_0 + 1 || run.pStop->Stopped());
    const bool bTimedOut = dwWoken == WAIT_TIMEOUT;
    if (pStop != nullptr) {
        CMutexLock lock(pStop->mtx);
        pStop->pChild = nullptr;
    }
    child.KillGroup();
    child.Kill();
    const std::optional<int> optStatus = child.Wait();
    thFeed.join();
    thErrors.join();
    result.strErrors = std::move(strErrors);
    result.bInputTaken = nWritten == strInput.size();
    detail::TellRunEnd(result, bStopped, bTimedOut, bEnded, optStatus, EIO);
    return result;
}

std::string FindOnPath(const std::string& strPathVariable, const std::string& strName)
{
    std::size_t nStart = 0;
    while (nStart < strPathVariable.size()) {
        std::size_t nEnd = strPathVariable.find(';', nStart);
        if (nEnd == std::string::npos) {
            nEnd = strPathVariable.size();
        }
        // Windows takes an entry in quotes as the folder within them, and an
        // empty one as none (the working folder is searched by other rules).
        std::string strDir = strPathVariable.substr(nStart, nEnd - nStart);
        if (strDir.size() >= 2 && strDir.front() == '"' && strDir.back() == '"') {
            strDir = strDir.substr(1, strDir.size() - 2);
        }
        if (!strDir.empty()) {
            std::string strCandidate = strDir;
            if (strCandidate.back() != '\\') {
                strCandidate += '\\';
            }
            strCandidate += strName;
            strCandidate += ".exe";
            const DWORD dwAttributes = GetFileAttributesW(crt::FromUtf8(strCandidate).c_str());
            if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                return strCandidate;
            }
        }
        nStart = nEnd + 1;
    }
    return std::string();
}

}  // namespace port
