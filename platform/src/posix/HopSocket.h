// The connection of one hop, on a non-blocking socket of its own: connect,
// send, and read what comes, each wait bounded by its time-out and by the
// request's deadline. Not part of the layer's interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "port/types.h"
#include "port/unique_fd.h"
#include "port/wininet.h"

namespace port::detail {

// The one descriptor is closed when the object goes, on every way out of a
// hop; a hop makes one connection and never reuses it.
class CHopSocket {
public:
    using Clock = std::chrono::steady_clock;

    CHopSocket() = default;
    // On a worker's thread the descriptor is closed once the thread is idle
    // (port::detail::CloseWhenIdle), elsewhere now.
    ~CHopSocket();
    CHopSocket(const CHopSocket&) = delete;
    CHopSocket& operator=(const CHopSocket&) = delete;

    // What one read brought.
    enum class ERead {
        kData,      // cbRead bytes
        kClosed,    // the peer closed its side
        kTimedOut,  // nothing within the receive time-out, or the deadline passed
        kAborted,   // reset, or any other error of the socket
    };

    // Tries the addresses (network byte order) in turn until one accepts; a
    // refused or failed attempt goes on to the next. 0 when connected,
    // ERROR_INTERNET_TIMEOUT when connectBy passed first,
    // ERROR_INTERNET_CONNECTION_ABORTED when the peer reset the connection it
    // had just accepted, else ERROR_INTERNET_CANNOT_CONNECT.
    DWORD Connect(std::span<const std::uint32_t> addresses, unsigned port, Clock::time_point connectBy);

    // Before the request goes out: its size, and whether a body follows the
    // head in a write of its own.
    void PrepareToSend(std::size_t cbRequest, bool bTwoWrites);

    // Sends every byte, however short each send falls. Each wait for room in
    // the socket lasts at most idle, and none goes past deadline. 0, or
    // ERROR_INTERNET_TIMEOUT or ERROR_INTERNET_CONNECTION_ABORTED.
    DWORD SendAll(const char* data, std::size_t length, std::chrono::milliseconds idle, Clock::time_point deadline);

    // Reads what has come, waiting at most idle for it and never past deadline.
    ERead Read(char* buffer, std::size_t capacity, std::chrono::milliseconds idle, Clock::time_point deadline,
               std::size_t& cbRead);

    // The connected peer's address as text and the two ports; "" and 0 before
    // a connection. Made when asked, by those that record or tell the
    // exchange: a plain request pays for neither the text nor the system call
    // that finds the local port.
    std::string PeerAddress() const;
    unsigned PeerPort() const { return m_uPeerPort; }
    unsigned LocalPort() const;

private:
    // What always fits in one segment: the least maximum segment size a TCP
    // peer may announce.
    static constexpr std::size_t kOneSegmentBytes = 536;

    // Waits until the socket is ready for events or the time is up; false
    // when the time ran out. EINTR starts the wait again with what is left.
    bool WaitFor(short events, Clock::time_point until) const;

    port::CUniqueFd m_fd;
    std::uint32_t m_uPeerAddress = 0;  // network byte order
    unsigned m_uPeerPort = 0;
    // A request just went out: its answer cannot be there yet, so the next
    // read waits before it asks, which spares a read that would find nothing.
    bool m_bAnswerDue = false;
};

}  // namespace port::detail
