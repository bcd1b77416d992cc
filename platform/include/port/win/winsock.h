// Windows' part of port/winsock.h: the real Winsock's address types, error
// codes and inet_ntoa (Winsock is started on first use).
#pragma once

#include "port/types.h"

namespace ws {
using ::hostent;
using ::in_addr;
using ::inet_ntoa;
}  // namespace ws
