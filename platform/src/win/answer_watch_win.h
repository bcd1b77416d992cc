// What WinINet does not tell its caller: whether the header block of the
// answer it took was ever ended by its blank line. WinINet takes a connection
// that ends inside the header block as the block's end, and shows such an
// answer exactly as a whole one (the same raw headers, status events and
// reads); the Linux layer fails it with 12030. So that both systems judge the
// same bytes alike, the layer watches the bytes that WinINet receives on the
// sending thread while a request is sent.
#pragma once

#include <string>

#include "port/winsock.h"

namespace port::detail {

// Watches the receives of WinINet on the calling thread from its making to
// its end; one at a time on a thread. Where the watch cannot be set (WinINet
// receives through a call that the layer does not see, or on another thread),
// it sees nothing and tells nothing: WinINet's own judgement stands.
class CAnswerWatch {
public:
    CAnswerWatch();
    ~CAnswerWatch();
    CAnswerWatch(const CAnswerWatch&) = delete;
    CAnswerWatch& operator=(const CAnswerWatch&) = delete;

    // True when the connection of the last answer ended inside a header
    // block: what was taken for an answer never ended its header block.
    bool HeaderBlockCut() const;
    // True once a receive was made on a connection: a time-out after it was
    // a wait for data, not for the connection.
    bool SawReceive() const { return m_socket != INVALID_SOCKET; }

    // A receive on the watching thread: nResult bytes, 0 the peer's close,
    // SOCKET_ERROR with nError.
    void Received(SOCKET s, const char* pBytes, int nResult, int nError);

private:
    SOCKET m_socket = INVALID_SOCKET;  // the connection that received last
    std::string m_strBytes;            // what it received, up to a bound
    bool m_bEnded = false;             // it was closed or reset
    bool m_bOverflow = false;          // more than the bound: no judgement
    CAnswerWatch* m_pPrevious = nullptr;
};

}  // namespace port::detail
