// The stand-in game proxy server as a child process, and a plain loopback
// client for it: shared by its tests and its load program, which try the
// built program as a user would, from outside.

#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace shdtest {

class CStandinProcess {
public:
    // nFileLimit, when not 0, is the child's descriptor limit (ulimit -n),
    // which util-linux's prlimit sets before it becomes the program.
    // Standard error goes to strErrPath when one is given.
    CStandinProcess(const std::string& strProgram, const std::vector<std::string>& vecArgs, rlim_t nFileLimit = 0,
                    const std::string& strErrPath = std::string())
    {
        port::CChildCommand command;
        command.strProgram = strProgram;
        command.vecArgs = vecArgs;
        if (nFileLimit != 0) {
            command.strProgram = "/usr/bin/prlimit";
            command.vecArgs = {"--nofile=" + std::to_string(nFileLimit) + ":" + std::to_string(nFileLimit), strProgram};
            command.vecArgs.insert(command.vecArgs.end(), vecArgs.begin(), vecArgs.end());
        }
        command.streams[1] = port::CChildStream::Pipe();
        if (!strErrPath.empty()) {
            command.streams[2] = port::CChildStream::File(strErrPath);
        }
        std::string strError;
        m_child.Start(command, strError);
    }

    CStandinProcess(const CStandinProcess&) = delete;
    CStandinProcess& operator=(const CStandinProcess&) = delete;

    pid_t Pid() const { return m_child.Pid(); }

    // The port of its "listening on 127.0.0.1:<port>" line, or 0 when the
    // line did not come in time or the program ended first.
    unsigned WaitListening(std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        const std::string prefix = "listening on 127.0.0.1:";
        const int nOutFd = m_child.PipeEnd(1).Get();
        while (nOutFd >= 0) {
            const std::size_t pos = m_strOut.find(prefix);
            const std::size_t end = pos == std::string::npos ? pos : m_strOut.find('\n', pos);
            if (end != std::string::npos) {
                return static_cast<unsigned>(std::stoul(m_strOut.substr(pos + prefix.size())));
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd fd = {nOutFd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                return 0;
            }
            char buffer[256];
            const ssize_t n = ::read(nOutFd, buffer, sizeof buffer);
            if (n <= 0) {
                return 0;
            }
            m_strOut.append(buffer, static_cast<std::size_t>(n));
        }
        return 0;
    }

    const std::string& Output() const { return m_strOut; }

    void Signal(int nSignal) { m_child.Signal(nSignal); }

    // The exit status, or -1 when it did not end in time or ended by a signal.
    int Wait(std::chrono::milliseconds limit) { return ExitCode(m_child.Wait(limit)); }

private:
    port::CChildProcess m_child;
    std::string m_strOut;
};

// A connected loopback socket whose sends and receives give up after
// nTimeoutMs, or -1.
inline int ConnectLoopback(unsigned port, int nTimeoutMs = 5000)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const timeval timeout = {nTimeoutMs / 1000, static_cast<suseconds_t>(nTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the request and reads until the server closes; nothing when the
// connection fails or the answer does not end within nTimeoutMs of silence.
inline std::optional<std::string> Exchange(unsigned port, const std::string& request, int nTimeoutMs = 5000)
{
    const int fd = ConnectLoopback(port, nTimeoutMs);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> answer;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        std::string bytes;
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0) {
                answer = std::move(bytes);
                break;
            }
            if (n < 0) {
                // A server that answers a request too large to read closes
                // with the rest unread, which resets the connection after
                // its answer: that answer still counts. Silence does not.
                if (errno != EAGAIN && errno != EWOULDBLOCK && !bytes.empty()) {
                    answer = std::move(bytes);
                }
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

// count connections, each holding half a request line, so the server has
// started a request it must wait on; as many as could be opened.
inline std::vector<int> OpenIdleClients(unsigned port, unsigned count)
{
    std::vector<int> fds;
    for (unsigned i = 0; i < count; ++i) {
        const int fd = ConnectLoopback(port);
        if (fd >= 0) {
            ::send(fd, "Get /", 5, MSG_NOSIGNAL);
            fds.push_back(fd);
        }
    }
    return fds;
}

inline void CloseAll(std::vector<int>& fds)
{
    for (const int fd : fds) {
        ::close(fd);
    }
    fds.clear();
}

}  // namespace shdtest
