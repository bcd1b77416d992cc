// What WinINet does not tell its caller: whether the answers it took would
// pass the rules that the Linux layer reads every answer by. WinINet takes a
// connection that ends inside a header block for the block's end, keeps no
// 256 KiB bound and no 100 KiB line bound, and shows such answers exactly as
// whole ones. So that both systems judge the same bytes alike, the layer
// watches the bytes that WinINet receives, connection by connection, and
// judges them by the shared grammar and framing judge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "../shared/ConnectionFraming.h"

#include "../shared/AnswerLines.h"
#include "port/types.h"
#include "port/wininet.h"

namespace port::detail {

// Sets the watch, once (later calls return at once): "" when it was set,
// else the one line that says it could not be and which verdicts then rest
// on WinINet's own judgement.
const char* SetAnswerWatch();

// Gathers what the watch sees on the calling thread from its making to its
// end, over every connection the thread receives on; one at a time on a
// thread. A synchronous HttpSendRequestW receives on the sending thread, so
// the bytes of one request reach its own watch and no other.
class CAnswerWatch {
public:
    // hRequest is the request about to be sent: an https one is carried by
    // TLS, whose bytes hold no HTTP that the watch could read, so its
    // connections are not judged and WinINet's judgement stands.
    explicit CAnswerWatch(HINTERNET hRequest);
    ~CAnswerWatch();
    CAnswerWatch(const CAnswerWatch&) = delete;
    CAnswerWatch& operator=(const CAnswerWatch&) = delete;

    // The request's error by the shared rules, 0 when they find nothing
    // against it: the first header block that broke a rule (12152), or a
    // connection that ended inside a header block (12030). bAnswered says
    // that WinINet took an answer: one whose header block the watch, once
    // set, never saw end is cut (12030: bytes of it came and then no more, or
    // a connection ended, as the Linux layer says of a connection closed
    // before any byte); one it saw no byte of otherwise is not vouched for
    // (12004). Where the watch could not be set, or for an https request, 0.
    DWORD Error(bool bAnswered) const;
    // True once a receive was made on a connection: a time-out after it was
    // a wait for data, not for the connection.
    bool SawReceive() const { return m_bReceived; }
    // The answer WinINet took, as the shared grammar took it from the bytes:
    // the last final header block read whole while the watch was made (a
    // send that WinINet retried inside itself shows its last answer). Nothing
    // where the watch could not be set, for an https request, where the
    // shared rules found against the answers (Error), or where no block was
    // read whole because the bytes were past any framing: there WinINet's own
    // text is all there is.
    std::optional<FinalAnswerHead> TakeAnswer();

    // From the watched receive calls: what one receive on a connection
    // added, whether it ended its connection, and how many bytes it brought.
    void Saw(std::size_t nAnswers, std::uint64_t ullUnjudged, DWORD dwError, bool bEnded, std::size_t nBytes);
    // A final answer whose header block a receive completed.
    void SawAnswer(FinalAnswerHead answer) { m_answer = std::move(answer); }
    bool Secure() const { return m_bSecure; }
    // Whether a progress observer wants the answer lines, and the header
    // bytes of one receive for it, as the framing judge took them.
    bool Tracing() const { return m_lines.Active(); }
    void SawHeaderBytes(const std::string& strBytes) { m_lines.Feed(strBytes.data(), strBytes.size()); }

private:
    bool m_bSecure = false;
    std::size_t m_nAnswers = 0;               // whole final header blocks
    std::uint64_t m_ullUnjudged = 0;          // bytes past any framing
    DWORD m_dwError = 0;                      // the first error seen
    bool m_bEnded = false;                    // a connection ended
    bool m_bReceived = false;                 // a receive was made
    std::uint64_t m_ullBytes = 0;             // bytes received
    std::optional<FinalAnswerHead> m_answer;  // the last final answer seen
    CAnswerWatch* m_pPrevious = nullptr;
    // The request's answer lines; what is left of one the request ended
    // inside is told as the watch goes, before the recorder tells the end.
    CAnswerLines m_lines{std::string_view(), std::string_view()};
};

}  // namespace port::detail
