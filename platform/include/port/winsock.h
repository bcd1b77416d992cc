// Name look-up (IPv4), as gethostbyname / inet_ntoa, with a seam for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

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
// name looked up); null when the name does not resolve.
hostent* gethostbyname(const char* name);
// Dotted-decimal text in per-thread storage.
char* inet_ntoa(in_addr in);

// Seam for tests: replaces the system resolver. The function returns the IPv4
// address in network byte order, or nothing for a failed look-up. An empty
// function restores the system resolver.
using Resolver = std::function<std::optional<std::uint32_t>(const std::string& name)>;
void SetResolverForTest(Resolver resolver);
}  // namespace ws
