// The POSIX part of port/winsock.h: the layer's own address types, error codes
// and inet_ntoa.
#pragma once

#include <cstdint>

#include "port/types.h"

// Why gethostbyname returned null, as GetLastError() reads it afterwards
// (Windows' own winsock2.h names them there).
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

// Dotted-decimal text in per-thread storage.
char* inet_ntoa(in_addr in);
}  // namespace ws
