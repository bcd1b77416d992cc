// The child process on Windows. Invariants: m_system.hProcess is held from the start
// to the wait that sees the end; m_system.hJob from the start to the next Start or
// the owner's end, since what the child started may outlive it in the job.
// Wait changes m_pid and m_system.hProcess, never m_system.hJob: with a job, KillGroup
// touches the job alone and may be called from another thread while a wait
// runs (the drawing's stop does).
// The child inherits exactly its three stream handles: each is made
// inheritable as a copy of its own, named in the start's handle list and
// closed here once the child has its copies, so that another thread's
// CreateProcess never takes one along.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <utility>

#include "SystemErrorText.h"
#include "port/child_process.h"
#include "port/crt.h"
#include "port/escape.h"

namespace port {

namespace {

// One owner for a handle of the system's.
class CHandle {
public:
    CHandle() = default;
    explicit CHandle(HANDLE h) : m_h(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~CHandle()
    {
        if (m_h != nullptr) {
            CloseHandle(m_h);
        }
    }
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    HANDLE Get() const { return m_h; }
    void Reset(HANDLE h) { CHandle old(std::exchange(m_h, h == INVALID_HANDLE_VALUE ? nullptr : h)); }
    HANDLE Release() { return std::exchange(m_h, nullptr); }

private:
    HANDLE m_h = nullptr;
};

// One argument as the C run-time's start-up code splits a command line back
// into argv: quoted when it holds a blank or a quote (or is empty), with the
// backslashes before a quote, and before the closing quote, doubled.
std::wstring QuotedArgument(const std::wstring& strArg)
{
    if (!strArg.empty() && strArg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return strArg;
    }
    std::wstring strOut = L"\"";
    std::size_t nBackslashes = 0;
    for (const wchar_t c : strArg) {
        if (c == L'\\') {
            ++nBackslashes;
            continue;
        }
        strOut.append(c == L'"' ? nBackslashes * 2 + 1 : nBackslashes, L'\\');
        nBackslashes = 0;
        strOut += c;
    }
    strOut.append(nBackslashes * 2, L'\\');
    return strOut + L"\"";
}

// The program's own name is read up to its closing quote, without escapes:
// a name cannot hold a quote, so one is only wrapped.
std::wstring QuotedProgramName(const std::wstring& strName)
{
    return strName.find_first_of(L" \t") == std::wstring::npos && !strName.empty() ? strName : L"\"" + strName + L"\"";
}

// An inheritable copy of a handle of this process, for the child.
HANDLE InheritableCopy(HANDLE h)
{
    HANDLE hCopy = nullptr;
    if (h == nullptr || h == INVALID_HANDLE_VALUE ||
        DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &hCopy, 0, TRUE, DUPLICATE_SAME_ACCESS) == FALSE) {
        return nullptr;
    }
    return hCopy;
}

// The environment block: "NAME=value" strings, each ended by a null, and a
// null after the last.
std::wstring EnvironmentBlock(const std::vector<std::string>& vecEnv)
{
    std::wstring strBlock;
    for (const std::string& strVar : vecEnv) {
        strBlock += crt::FromUtf8(strVar);
        strBlock += L'\0';
    }
    strBlock += L'\0';
    return strBlock;
}

// A deleter of its own: the system's function is WINAPI, which a plain
// function pointer is not on i686.
struct CAttributeListDelete {
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST pList) const { DeleteProcThreadAttributeList(pList); }
};

int EndingStatus(int nSignal)
{
    return 128 + nSignal;
}

}  // namespace

CChildProcess::~CChildProcess()
{
    if (m_pid > 0) {
        KillGroup();
        Kill();
        Wait();
    }
    if (m_system.hJob != nullptr) {
        CloseHandle(m_system.hJob);
    }
}

bool CChildProcess::Start(const CChildCommand& command, std::string& strError)
{
    if (m_pid > 0) {
        strError = "a child is already running";
        return false;
    }
    if (m_system.hJob != nullptr) {
        CloseHandle(m_system.hJob);
        m_system.hJob = nullptr;
    }
    // The system's error is read first: building the text may change it.
    const auto Failed = [&](DWORD dwError, const std::string& strWhat) {
        for (CUniqueFd& fd : m_fdPipe) {
            fd.Reset();
        }
        strError = strWhat + ": " + detail::SystemErrorText(dwError);
        return false;
    };
    // The child's copies of its streams, inheritable; closed here on every way out.
    CHandle childStream[3];
    for (int nStream = 0; nStream < 3; ++nStream) {
        const CChildStream& stream = command.streams[nStream];
        const bool bChildReads = nStream == 0;
        switch (stream.eKind) {
        case CChildStream::EKind::Inherit: {
            static const DWORD kStd[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
            childStream[nStream].Reset(InheritableCopy(GetStdHandle(kStd[nStream])));
            break;
        }
        case CChildStream::EKind::Pipe: {
            HANDLE hRead = nullptr;
            HANDLE hWrite = nullptr;
            if (CreatePipe(&hRead, &hWrite, nullptr, 0) == FALSE) {
                const DWORD dwError = GetLastError();
                return Failed(dwError, "cannot make a pipe");
            }
            CHandle ownEnd(bChildReads ? hWrite : hRead);
            const CHandle childEnd(bChildReads ? hRead : hWrite);
            childStream[nStream].Reset(InheritableCopy(childEnd.Get()));
            const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(ownEnd.Get()), _O_BINARY);
            if (fd < 0 || childStream[nStream].Get() == nullptr) {
                return Failed(ERROR_TOO_MANY_OPEN_FILES, "cannot make a pipe");
            }
            ownEnd.Release();  // the descriptor owns it now
            m_fdPipe[nStream].Reset(fd);
            break;
        }
        case CChildStream::EKind::Fd:
            childStream[nStream].Reset(InheritableCopy(reinterpret_cast<HANDLE>(_get_osfhandle(stream.fd))));
            break;
        case CChildStream::EKind::File: {
            SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
            const std::wstring strPath = stream.strPath == "/dev/null" ? L"NUL" : crt::FromUtf8(stream.strPath);
            childStream[nStream].Reset(CreateFileW(strPath.c_str(), bChildReads ? GENERIC_READ : GENERIC_WRITE,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                                   bChildReads ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                                   nullptr));
            if (childStream[nStream].Get() == nullptr) {
                const DWORD dwError = GetLastError();
                return Failed(dwError, "cannot open " + EscapeOutsideText(stream.strPath));
            }
            break;
        }
        }
    }

    // Only the stream handles are inherited, each named once.
    std::vector<HANDLE> vecInherited;
    for (const CHandle& handle : childStream) {
        if (handle.Get() != nullptr &&
            std::find(vecInherited.begin(), vecInherited.end(), handle.Get()) == vecInherited.end()) {
            vecInherited.push_back(handle.Get());
        }
    }
    SIZE_T nAttributeSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &nAttributeSize);
    std::unique_ptr<char[]> upAttributes(new char[nAttributeSize]);
    const auto pAttributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(upAttributes.get());
    if (InitializeProcThreadAttributeList(pAttributes, 1, 0, &nAttributeSize) == FALSE) {
        const DWORD dwError = GetLastError();
        return Failed(dwError, "cannot start " + EscapeOutsideText(command.strProgram));
    }
    const std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, CAttributeListDelete> attributesDone(pAttributes);
    if (!vecInherited.empty() &&
        UpdateProcThreadAttribute(pAttributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, vecInherited.data(),
                                  vecInherited.size() * sizeof(HANDLE), nullptr, nullptr) == FALSE) {
        const DWORD dwError = GetLastError();
        return Failed(dwError, "cannot start " + EscapeOutsideText(command.strProgram));
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = childStream[0].Get();
    startup.StartupInfo.hStdOutput = childStream[1].Get();
    startup.StartupInfo.hStdError = childStream[2].Get();
    startup.lpAttributeList = pAttributes;

    const std::wstring strProgram = crt::FromUtf8(command.strProgram);
    std::wstring strCommandLine = QuotedProgramName(command.strArg0.empty() ? strProgram
                                                                            : crt::FromUtf8(command.strArg0));
    for (const std::string& strArg : command.vecArgs) {
        strCommandLine += L' ' + QuotedArgument(crt::FromUtf8(strArg));
    }
    std::wstring strEnvironment;
    if (command.optEnv) {
        strEnvironment = EnvironmentBlock(*command.optEnv);
    }
    // Suspended until it is in its job, so that nothing it starts escapes.
    PROCESS_INFORMATION info{};
    if (CreateProcessW(strProgram.c_str(), strCommandLine.data(), nullptr, nullptr, vecInherited.empty() ? FALSE : TRUE,
                       CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED |
                           CREATE_NEW_PROCESS_GROUP,
                       command.optEnv ? strEnvironment.data() : nullptr, nullptr, &startup.StartupInfo,
                       &info) == FALSE) {
        const DWORD dwError = GetLastError();
        return Failed(dwError, "cannot start " + EscapeOutsideText(command.strProgram));
    }
    m_system.hJob = CreateJobObjectW(nullptr, nullptr);
    // The job's last handle is this object's: when it closes (this object
    // goes, or the process ends, an _exit included) what is left ends too.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (m_system.hJob != nullptr &&
        (SetInformationJobObject(m_system.hJob, JobObjectExtendedLimitInformation, &limits, sizeof(limits)) == FALSE ||
         AssignProcessToJobObject(m_system.hJob, info.hProcess) == FALSE)) {
        // A system that refuses nested jobs: the child alone can be ended.
        CloseHandle(m_system.hJob);
        m_system.hJob = nullptr;
    }
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    m_system.hProcess = info.hProcess;
    m_pid = static_cast<pid_t>(info.dwProcessId);
    return true;
}

void CChildProcess::Signal(int nSignal)
{
    if (m_pid <= 0) {
        return;
    }
    if (nSignal == SIGTERM || nSignal == SIGBREAK) {
        GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(m_pid));
    } else {
        TerminateProcess(m_system.hProcess, static_cast<UINT>(EndingStatus(nSignal)));
    }
}

void CChildProcess::SignalGroup(int nSignal)
{
    if (nSignal == SIGTERM || nSignal == SIGBREAK) {
        Signal(nSignal);
    } else if (m_system.hJob != nullptr) {
        TerminateJobObject(m_system.hJob, static_cast<UINT>(EndingStatus(nSignal)));
    } else if (m_pid > 0) {
        TerminateProcess(m_system.hProcess, static_cast<UINT>(EndingStatus(nSignal)));
    }
}

void CChildProcess::Kill()
{
    Signal(9);
}

void CChildProcess::KillGroup()
{
    SignalGroup(9);
}

std::optional<int> CChildProcess::Wait(std::optional<std::chrono::milliseconds> limit, rusage* /*pUsage*/)
{
    if (m_pid <= 0) {
        return std::nullopt;
    }
    const DWORD dwWaitMs = limit ? static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(limit->count(), 0))
                                 : INFINITE;
    if (WaitForSingleObject(m_system.hProcess, dwWaitMs) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD dwCode = 0;
    GetExitCodeProcess(m_system.hProcess, &dwCode);
    CloseHandle(m_system.hProcess);
    m_system.hProcess = nullptr;
    m_pid = -1;
    return static_cast<int>(dwCode);
}

bool ExitedNormally(int /*nStatus*/)
{
    return true;
}

int ExitCodeOf(int nStatus)
{
    return nStatus;
}

int EndingSignalOf(int /*nStatus*/)
{
    return 0;
}

}  // namespace port
