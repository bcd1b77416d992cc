// The POSIX part of SocketCompat.h: descriptors, and a pipe to wake the
// server's poll.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "port/unique_fd.h"

#include <cerrno>
#include <cstddef>

namespace shdtest {

using CUniqueSocket = port::CUniqueFd;

inline int CloseSocket(int fd)
{
    return ::close(fd);
}

inline int OpenSocket()
{
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

inline int AcceptSocket(int fd)
{
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

inline int PollSockets(pollfd* fds, nfds_t count)
{
    return ::poll(fds, count, -1);
}

inline bool Interrupted()
{
    return errno == EINTR;
}

inline pollfd PollFd(int fd)
{
    return pollfd{fd, POLLIN, 0};
}

inline long long SendBytes(int fd, const char* data, std::size_t size)
{
    return ::send(fd, data, size, MSG_NOSIGNAL);
}

constexpr int kShutBoth = SHUT_RDWR;

inline bool MakeWakePair(CUniqueSocket& read, CUniqueSocket& write)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    read.Reset(fds[0]);
    write.Reset(fds[1]);
    return true;
}

}  // namespace shdtest
