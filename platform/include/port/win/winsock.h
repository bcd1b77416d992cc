// Name look-up (IPv4): the real Winsock inet_ntoa, and gethostbyname bounded
// by the request deadline, with Winsock started on first use.
#pragma once

#include "port/types.h"

namespace ws {
using ::hostent;
using ::in_addr;
using ::inet_ntoa;
// Unlike the system's per-thread entry, which the next look-up of the
// thread overwrites, the entry stays valid for the life of the process (one
// per name looked up): a caller may keep it. Null when the name does not
// resolve (WSAHOST_NOT_FOUND), or not within the request deadline
// (WSATRY_AGAIN, SetHttpSettings), as on Linux.
hostent* gethostbyname(const char* name);
}  // namespace ws
