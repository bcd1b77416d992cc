// Name look-up (IPv4), as gethostbyname / inet_ntoa. "localhost" and names
// under ".localhost" are loopback without asking any resolver, as current
// HTTP clients hold: a machine without /etc/hosts still finds itself.
#pragma once

#include <cstdint>

#include "port/types.h"

// Why gethostbyname returned null, as GetLastError() reads it afterwards: the
// name does not resolve, or the resolver gave no answer within the request
// deadline (SetHttpSettings).
// Windows' own winsock2.h names them (this header is the Linux one).
constexpr DWORD WSAHOST_NOT_FOUND = 11001;
constexpr DWORD WSATRY_AGAIN = 11002;

namespace ws {
struct in_addr {
    std::uint32_t s_addr;  // network byte order
};

struct hostent {
    char* h_name;
    char** h_aliases;
    short h_addrtype;
    short h_length;
    char** h_addr_list;
};

// Returns storage that stays valid for the life of the process (one entry per
// name looked up); null when the name does not resolve, or not in time.
hostent* gethostbyname(const char* name);
// Dotted-decimal text in per-thread storage.
char* inet_ntoa(in_addr in);
}  // namespace ws
