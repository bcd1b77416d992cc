// Shared between the HTTP and name look-up sources of the port layer; not part
// of its interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "port/types.h"

namespace port::detail {
// Strict dotted-decimal IPv4 ("a.b.c.d"), in network byte order.
std::optional<std::uint32_t> ParseDottedIPv4(const std::string& text);
// The one resolver of the layer: a dotted address is itself, other names go
// to the test seam when one is set, else to the system (IPv4 only). Network
// byte order; nothing when the name does not resolve.
std::optional<std::uint32_t> ResolveIPv4(const std::string& name);
// Characters that cannot stand in a host name; letting them through would
// let a URL smuggle another host, a path or a header into the request.
bool IsValidHostChar(wchar_t c);
}  // namespace port::detail
