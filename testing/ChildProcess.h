// A program run as a child process for end-to-end tests, through the port
// layer's own helper: arguments and environment given, standard output and
// error to files, standard input from a file or from a pipe that the test
// holds open. Killed if the test leaves it running.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "port/child_process.h"
#include "port/unique_fd.h"

extern char** environ;

namespace shdtest {

inline std::string ReadWholeFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The exit status of a wait status, or -1 when there is none: the process
// did not end in time or ended by a signal.
inline int ExitCode(const std::optional<int>& optStatus)
{
    return optStatus && WIFEXITED(*optStatus) ? WEXITSTATUS(*optStatus) : -1;
}

// Waits for the process itself to end, which a kill already sent makes
// quick; true when it has ended (or was already reaped).
inline bool ProcessEnds(pid_t pid)
{
    const port::CUniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd.Valid()) {
        return errno == ESRCH;
    }
    pollfd pfd{fd.Get(), POLLIN, 0};
    return ::poll(&pfd, 1, 20000) == 1;
}

// The environment of the program under test: the test's own without any of
// the program's settings, then the memory log in the test's folder and the
// given settings, which replace a variable of the same name; loopback never
// goes through a configured proxy.
inline std::vector<std::string> HarnessEnvironment(const std::filesystem::path& memoryLog,
                                                   const std::vector<std::string>& vecSettings)
{
    auto given = [&](const std::string& strName) {
        for (const std::string& strSetting : vecSettings) {
            if (strSetting.substr(0, strSetting.find('=')) == strName) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string> env;
    for (char** p = environ; *p != nullptr; ++p) {
        const std::string var = *p;
        const std::string name = var.substr(0, var.find('='));
        if (name.rfind("SHD_", 0) != 0 && name != "no_proxy" && name != "NO_PROXY" && !given(name)) {
            env.push_back(var);
        }
    }
    env.push_back("no_proxy=127.0.0.1,localhost");
    env.push_back("NO_PROXY=127.0.0.1,localhost");
    env.push_back("SHD_MEMORY_LOG=" + memoryLog.string());
    env.insert(env.end(), vecSettings.begin(), vecSettings.end());
    return env;
}

class ChildProcess {
public:
    // stdinPath empty: standard input is a pipe whose writing end the test
    // holds until the child is gone, so nothing ever arrives on it. The
    // child runs in a process group of its own, killed with it if the test
    // leaves it running.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::filesystem::path& stdoutPath, const std::filesystem::path& stderrPath,
                 const std::filesystem::path& stdinPath = "/dev/null")
    {
        port::CChildCommand command;
        command.strProgram = program;
        command.vecArgs = args;
        command.optEnv = env;
        command.streams[0] = stdinPath.empty() ? port::CChildStream::Pipe() : port::CChildStream::File(stdinPath);
        command.streams[1] = port::CChildStream::File(stdoutPath);
        command.streams[2] = port::CChildStream::File(stderrPath);
        std::string strError;
        m_child.Start(command, strError);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_child.Started(); }
    void Signal(int nSignal) { m_child.Signal(nSignal); }

    // The exit status, or -1 when the process did not end in time or ended by
    // a signal. A process that outlives the limit is left running: it can be
    // waited for again, and is killed only when this object goes. Blocks on
    // the process itself, not a poll.
    int Wait(std::chrono::milliseconds limit) { return ExitCode(WaitStatus(limit)); }
    // The wait status itself, for a test that must tell how the process ended.
    std::optional<int> WaitStatus(std::chrono::milliseconds limit) { return m_child.Wait(limit); }

private:
    // Holds the writing end of a piped standard input until the child is gone.
    port::CChildProcess m_child;
};

}  // namespace shdtest
