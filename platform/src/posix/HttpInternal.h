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

#include "../shared/HeaderBlockParser.h"
#include "InternetHandles.h"
#include "port/ipv4.h"
#include "port/types.h"

namespace port::detail {
using port::ParseDottedIPv4;
// Characters that cannot stand in a host name; letting them through would
// let a URL smuggle another host, a path or a header into the request.
bool IsValidHostChar(wchar_t c);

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
// Wire bytes into such a buffer, one character per byte, with its terminator;
// ERROR_INSUFFICIENT_BUFFER with the bytes needed when they do not fit.
BOOL CopyWireText(const std::string& value, wchar_t* buffer, LPDWORD lpdwBufferLength);
}  // namespace port::detail
