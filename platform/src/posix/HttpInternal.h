// Shared between the HTTP and name look-up sources of the port layer; not part
// of its interface.
#pragma once

#include "../shared/Lookup.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "InternetHandles.h"
#include "port/ipv4.h"
#include "port/types.h"

namespace port::detail {
using port::ParseDottedIPv4;
// Characters that cannot stand in a host name; letting them through would
// let a URL smuggle another host, a path or a header into the request.
bool IsValidHostChar(wchar_t c);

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

    // Takes one line and returns the state after it. Once the state is other
    // than kReading the block is settled and further lines change nothing.
    State Feed(const char* data, std::size_t length);

    State GetState() const { return m_state; }
    int Status() const { return m_nStatus; }
    const HeaderList& Headers() const { return m_vecHeaders; }
    HeaderList TakeHeaders() { return std::move(m_vecHeaders); }

private:
    State m_state = State::kReading;
    std::size_t m_cbBytes = 0;
    bool m_bInBlock = false;  // a status line has been read, its blank line not yet
    int m_nStatus = 0;
    HeaderList m_vecHeaders;
};

// Whether a no_proxy list sends this host past the proxy. Entries are
// separated by commas or blanks: "*" (every host), a host name that matches
// itself and its sub-domains (a leading dot allowed), a dotted IPv4 address,
// or an IPv4 block "a.b.c.d/bits" with bits from 0 to 32. Names match only
// names and addresses only addresses. IPv6 entries are well-formed but never
// match: the layer connects over IPv4 only. Any other entry is malformed: it
// matches nothing and, when malformed is given, is appended to it as written.
bool NoProxyMatches(const std::string& list, const std::string& host, std::vector<std::string>* malformed = nullptr);
// HttpQueryInfoW's custom-header lookup on the headers of an answer (null when
// the request has none yet). The buffer holds the name on entry; the lengths
// count bytes of 2-byte characters, as the original platform counted them.
// Sets the last error on failure.
BOOL QueryCustomHeader(const HeaderList* headers, wchar_t* buffer, LPDWORD lpdwBufferLength, LPDWORD lpdwIndex);
}  // namespace port::detail
