// A program run as a child process for end-to-end tests, through the port
// layer's own helper: arguments and environment given, standard output and
// error to files, standard input from a file or from a pipe that the test
// holds open. Killed if the test leaves it running.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "port/child_process.h"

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
        port::CChildSpec spec;
        spec.strProgram = program;
        spec.vecArgs = args;
        spec.optEnv = env;
        spec.streams[0] = stdinPath.empty() ? port::CChildStream::Pipe() : port::CChildStream::File(stdinPath);
        spec.streams[1] = port::CChildStream::File(stdoutPath);
        spec.streams[2] = port::CChildStream::File(stderrPath);
        std::string strError;
        m_child.Start(spec, strError);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_child.Started(); }
    void Signal(int nSignal) { m_child.Signal(nSignal); }

    // The exit status, or -1 when the process did not end in time or ended by
    // a signal. A process that outlives the limit is left running: it can be
    // waited for again, and is killed only when this object goes. Blocks on
    // the process itself, not a poll.
    int Wait(std::chrono::milliseconds limit) { return ExitCode(m_child.Wait(limit)); }

private:
    // Holds the writing end of a piped standard input until the child is gone.
    port::CChildProcess m_child;
};

}  // namespace shdtest
