// The parser of one answer's header block; not part of the layer's interface.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "InternetHandles.h"

namespace port::detail {

// What a header line is trimmed of: blanks, and a stray line end.
constexpr std::string_view kLineSpaces = " \t\r\n";

// The header block of one answer, fed line by line as libcurl hands the lines
// to its header callback: each line with its line end (the last one read may
// lack it), the status line of every answer first, interim answers included.
// It needs no socket, so that any bytes can be driven through the same rules
// that the exchange applies.
class CHeaderBlockParser {
public:
    enum class State {
        kReading,   // more lines wanted
        kDone,      // the final answer's blank line has been read
        kInvalid,   // bytes that are not HTTP
        kTooLarge,  // the block outgrew kMaxBytes
    };

    // One answer's header block may hold any number of lines within this many
    // bytes (status line and line ends included); a server that sends more is
    // not a server this layer can trust, and memory stays bounded.
    static constexpr std::size_t kMaxBytes = std::size_t{256} * 1024;
    // Headers an answer usually has, a room list's among them.
    static constexpr std::size_t kUsualHeaders = 16;

    // Takes one line and returns the state after it. Once the state is other
    // than kReading the block is settled and further lines change nothing.
    State Feed(const char* data, std::size_t length);

    State GetState() const { return m_state; }
    int Status() const { return m_nStatus; }
    // The reason phrase of the last status line read, as received ("Not Found").
    const std::string& Reason() const { return m_strReason; }
    const HeaderList& Headers() const { return m_vecHeaders; }
    HeaderList TakeHeaders() { return std::move(m_vecHeaders); }

private:
    State m_state = State::kReading;
    std::size_t m_cbBytes = 0;
    bool m_bInBlock = false;  // a status line has been read, its blank line not yet
    int m_nStatus = 0;
    std::string m_strReason;
    HeaderList m_vecHeaders;
};

}  // namespace port::detail
