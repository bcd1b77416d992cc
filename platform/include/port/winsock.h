// Name look-up (IPv4), as gethostbyname / inet_ntoa: on Windows the system's
// inet_ntoa, elsewhere the layer's; gethostbyname is the layer's on both.
// "localhost" and names under ".localhost" are loopback without asking any
// resolver, as current HTTP clients hold: a machine without a hosts file
// still finds itself.
#pragma once

#include "port/types.h"

#ifdef _WIN32
#include "port/win/winsock.h"
#else
#include "port/posix/winsock.h"
#endif

namespace ws {
// Unlike the system's per-thread entry, which the next look-up of the thread
// overwrites, the entry stays valid for the life of the process (one per name
// looked up): a caller may keep it. Null when the name does not resolve
// (WSAHOST_NOT_FOUND), or not within the request deadline (WSATRY_AGAIN,
// SetHttpSettings); GetLastError() reads which afterwards.
hostent* gethostbyname(const char* name);
}  // namespace ws
