// The connection of one hop on a non-blocking socket. Every call that can
// block waits in poll instead, so that each wait has its own bound; a call
// that a signal interrupts (EINTR) is made again with the time that is left.
#include "HopSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "port/thread.h"

namespace port::detail {

namespace {

// Milliseconds from now until a point, rounded up so that a wait never ends
// just short of it; 0 once it has passed.
int MillisecondsUntil(CHopSocket::Clock::time_point until)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - CHopSocket::Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace

CHopSocket::~CHopSocket()
{
    if (m_fd.Valid() && port::detail::CloseWhenIdle(m_fd.Get())) {
        (void)m_fd.Release();
    }
}

bool CHopSocket::WaitFor(short events, Clock::time_point until) const
{
    pollfd entry{m_fd.Get(), events, 0};
    for (;;) {
        const int ms = MillisecondsUntil(until);
        const int ready = ::poll(&entry, 1, ms);
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            // Nothing to wait on: the call that follows tells what failed.
            return true;
        }
        if (ready == 0 && ms == 0) {
            return false;
        }
    }
}

DWORD CHopSocket::Connect(std::span<const std::uint32_t> addresses, unsigned port, Clock::time_point connectBy)
{
    for (const std::uint32_t address : addresses) {
        m_fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!m_fd.Valid()) {
            return ERROR_INTERNET_CANNOT_CONNECT;
        }
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<std::uint16_t>(port));
        peer.sin_addr.s_addr = address;
        int error = 0;
        if (::connect(m_fd.Get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
            error = errno;
        }
        // An interrupted connect goes on in the background, as one in progress.
        if (error == EINPROGRESS || error == EINTR) {
            if (!WaitFor(POLLOUT, connectBy)) {
                m_fd.Reset();
                return ERROR_INTERNET_TIMEOUT;
            }
            socklen_t len = sizeof error;
            if (::getsockopt(m_fd.Get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
                error = errno;
            }
        }
        // A reset here came after the handshake (one before it is a refusal):
        // the server was reached and cut the connection, as it would have a
        // moment later, while the request went out.
        if (error == ECONNRESET || error == EPIPE) {
            m_fd.Reset();
            return ERROR_INTERNET_CONNECTION_ABORTED;
        }
        if (error != 0) {
            // Refused or unreachable: the next address may answer.
            m_fd.Reset();
            if (Clock::now() >= connectBy) {
                return ERROR_INTERNET_TIMEOUT;
            }
            continue;
        }
        m_uPeerAddress = address;
        m_uPeerPort = port;
        return 0;
    }
    return ERROR_INTERNET_CANNOT_CONNECT;
}

void CHopSocket::PrepareToSend(std::size_t cbRequest, bool bTwoWrites)
{
    // Nothing more is sent than the request: waiting to merge its writes
    // would only delay the answer. A request that goes out as one write of
    // one segment has nothing to merge, and is spared the system call.
    if (bTwoWrites || cbRequest > kOneSegmentBytes) {
        const int one = 1;
        (void)::setsockopt(m_fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
}

std::string CHopSocket::PeerAddress() const
{
    if (!m_fd.Valid() || m_uPeerPort == 0) {
        return std::string();
    }
    in_addr address{};
    address.s_addr = m_uPeerAddress;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

unsigned CHopSocket::LocalPort() const
{
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (!m_fd.Valid() || m_uPeerPort == 0 ||
        ::getsockname(m_fd.Get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        return 0;
    }
    return ntohs(local.sin_port);
}

DWORD CHopSocket::SendAll(const char* data, std::size_t length, std::chrono::milliseconds idle,
                          Clock::time_point deadline)
{
    while (length > 0) {
        const ssize_t sent = ::send(m_fd.Get(), data, length, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            length -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(POLLOUT, std::min(Clock::now() + idle, deadline))) {
                return ERROR_INTERNET_TIMEOUT;
            }
            continue;
        }
        return ERROR_INTERNET_CONNECTION_ABORTED;
    }
    m_bAnswerDue = true;
    return 0;
}

CHopSocket::ERead CHopSocket::Read(char* buffer, std::size_t capacity, std::chrono::milliseconds idle,
                                   Clock::time_point deadline, std::size_t& cbRead)
{
    cbRead = 0;
    const Clock::time_point until = std::min(Clock::now() + idle, deadline);
    if (m_bAnswerDue) {
        m_bAnswerDue = false;
        // The peer has yet to answer: the time to close what earlier
        // exchanges of this thread left open.
        port::detail::CloseWhileWaiting();
        if (!WaitFor(POLLIN, until)) {
            return ERead::kTimedOut;
        }
    }
    for (;;) {
        const ssize_t got = ::recv(m_fd.Get(), buffer, capacity, 0);
        if (got > 0) {
            cbRead = static_cast<std::size_t>(got);
            return ERead::kData;
        }
        if (got == 0) {
            return ERead::kClosed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return ERead::kAborted;
        }
        if (!WaitFor(POLLIN, until)) {
            return ERead::kTimedOut;
        }
    }
}

}  // namespace port::detail
