// Winsock's part of SocketCompat.h: a socket handle kept as an int, the
// calls that take it, and a wake-up pair made of two loopback sockets
// (Winsock polls nothing else).
#pragma once

#include "port/types.h"
// After <winsock2.h>, which the port's headers bring.
#include <ws2tcpip.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace shdtest {

inline int CloseSocket(int fd)
{
    return ::closesocket(static_cast<SOCKET>(fd));
}

class CUniqueSocket {
public:
    CUniqueSocket() = default;
    explicit CUniqueSocket(int fd) : m_fd(fd) {}
    ~CUniqueSocket() { Reset(); }
    CUniqueSocket(const CUniqueSocket&) = delete;
    CUniqueSocket& operator=(const CUniqueSocket&) = delete;
    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    void Reset(int fd = -1)
    {
        if (m_fd >= 0) {
            CloseSocket(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

inline void StartSockets()
{
    static const int s_nStarted = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    (void)s_nStarted;
}

inline int OpenSocket()
{
    StartSockets();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

inline int AcceptSocket(int fd)
{
    const SOCKET s = ::accept(static_cast<SOCKET>(fd), nullptr, nullptr);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

inline int PollSockets(pollfd* fds, unsigned long count)
{
    return ::WSAPoll(fds, count, -1);
}

inline bool Interrupted()
{
    return false;
}

inline pollfd PollFd(int fd)
{
    pollfd entry{};
    entry.fd = static_cast<SOCKET>(fd);
    entry.events = POLLIN;
    return entry;
}

inline long long SendBytes(int fd, const char* data, std::size_t size)
{
    return ::send(static_cast<SOCKET>(fd), data, static_cast<int>(size), 0);
}

constexpr int kShutBoth = SD_BOTH;

// No pipes to poll on: a connected pair of loopback sockets stands in.
inline bool MakeWakePair(CUniqueSocket& read, CUniqueSocket& write)
{
    CUniqueSocket listener(OpenSocket());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (!listener.Valid() || ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.Get(), 1) != 0 ||
        ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return false;
    }
    write.Reset(OpenSocket());
    if (!write.Valid() || ::connect(write.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return false;
    }
    read.Reset(AcceptSocket(listener.Get()));
    return read.Valid();
}

}  // namespace shdtest
