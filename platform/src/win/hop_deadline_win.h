// The deadline of the hop that a thread is sending. Closing the request
// handle ends a blocked HttpSendRequestW on Windows; Wine's WinINet goes on
// receiving until the server stops, and a server that trickles header lines
// never lets the receive time-out trip. So the layer notes the connection
// that each hop's request goes out on (WinINet sends it on the sending
// thread, through its import of Winsock's send), and the deadline shuts that
// connection for receiving: WinINet's receive, blocked or next, returns at
// once, and the hop ends as timed out.
#pragma once

#include "port/annotated_mutex.h"
#include "port/winsock.h"

namespace port::detail {

// Made on the sending thread around one HttpSendRequestW; one at a time on a
// thread. Where the entry cannot be pointed at the layer, no connection is
// noted and the deadline only closes the handle.
class CHopDeadlineScope {
public:
    CHopDeadlineScope();
    ~CHopDeadlineScope();
    CHopDeadlineScope(const CHopDeadlineScope&) = delete;
    CHopDeadlineScope& operator=(const CHopDeadlineScope&) = delete;

    // From the deadline's timer, on its own thread: no more receives on this
    // hop's connection, nor on one that it goes out on later.
    void CutReceives();

    // WinINet sends on s for this hop; closes s.
    void Sent(SOCKET s);
    void Closing(SOCKET s);

private:
    port::CMutex m_mtx;
    SOCKET m_socket SHD_GUARDED_BY(m_mtx) = INVALID_SOCKET;
    bool m_bCut SHD_GUARDED_BY(m_mtx) = false;
    CHopDeadlineScope* m_pPrevious = nullptr;
};

}  // namespace port::detail
