// A program run as a child process for end-to-end tests: arguments and
// environment given, standard output and error to files, standard input from
// a file or from a pipe that the test holds open. Killed if the test leaves it
// running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shdtest {

inline std::string ReadWholeFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A started child process, known by its pid and a pidfd, so that waiting for
// it blocks on the process itself instead of polling. Killed and reaped if
// the test leaves it running.
class CChildPid {
public:
    CChildPid() = default;
    explicit CChildPid(pid_t pid) : m_pid(pid)
    {
        if (m_pid > 0) {
            m_pidFd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        }
    }
    ~CChildPid()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_pidFd >= 0) {
            ::close(m_pidFd);
        }
    }
    CChildPid(const CChildPid&) = delete;
    CChildPid& operator=(const CChildPid&) = delete;

    bool Started() const { return m_pid > 0 && m_pidFd >= 0; }
    pid_t Pid() const { return m_pid; }

    void Signal(int nSignal)
    {
        if (m_pid > 0) {
            ::kill(m_pid, nSignal);
        }
    }

    // The exit status, or -1 when the process did not end in time or ended
    // by a signal.
    int Wait(std::chrono::milliseconds limit)
    {
        if (m_pid <= 0 || m_pidFd < 0) {
            return -1;
        }
        pollfd pfd{m_pidFd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(limit.count())) != 1) {
            return -1;
        }
        int status = 0;
        const pid_t done = ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_pidFd = -1;
};

// An argument or environment list for exec: the strings and the
// null-terminated array of pointers into them, which lives as long as they do.
class CExecList {
public:
    explicit CExecList(std::vector<std::string> vecStrings) : m_vecStrings(std::move(vecStrings))
    {
        for (std::string& str : m_vecStrings) {
            m_vecPointers.push_back(str.data());
        }
        m_vecPointers.push_back(nullptr);
    }
    // The program first, then its arguments.
    CExecList(const std::string& strProgram, const std::vector<std::string>& vecArgs)
        : CExecList(Joined(strProgram, vecArgs))
    {
    }
    CExecList(const CExecList&) = delete;
    CExecList& operator=(const CExecList&) = delete;

    char* const* Get() const { return m_vecPointers.data(); }

private:
    static std::vector<std::string> Joined(const std::string& strFirst, const std::vector<std::string>& vecRest)
    {
        std::vector<std::string> vec = {strFirst};
        vec.insert(vec.end(), vecRest.begin(), vecRest.end());
        return vec;
    }

    std::vector<std::string> m_vecStrings;
    std::vector<char*> m_vecPointers;
};

class ChildProcess {
public:
    // stdinPath empty: standard input is a pipe whose writing end the test
    // holds until the child is gone, so nothing ever arrives on it.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::filesystem::path& stdoutPath, const std::filesystem::path& stderrPath,
                 const std::filesystem::path& stdinPath = "/dev/null")
    {
        const CExecList argv(program, args);
        const CExecList envp(env);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipeFds[2] = {-1, -1};
        if (stdinPath.empty() && ::pipe2(pipeFds, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
            m_stdinWriter = pipeFds[1];
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY,
                                             0);
        }
        posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.Get(), envp.Get()) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (pipeFds[0] >= 0) {
            ::close(pipeFds[0]);
        }
        m_child.emplace(pid);
    }

    ~ChildProcess()
    {
        m_child.reset();  // the child is gone before its standard input closes
        if (m_stdinWriter >= 0) {
            ::close(m_stdinWriter);
        }
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_child && m_child->Started(); }
    void Signal(int nSignal)
    {
        if (m_child) {
            m_child->Signal(nSignal);
        }
    }

    // The exit status, or -1 when the process did not end in time or ended by
    // a signal. A process that outlives the limit is left running: it can be
    // waited for again, and is killed only when this object goes. Blocks on
    // the process itself, not a poll.
    int Wait(std::chrono::milliseconds limit) { return m_child ? m_child->Wait(limit) : -1; }

private:
    std::optional<CChildPid> m_child;
    int m_stdinWriter = -1;
};

}  // namespace shdtest
