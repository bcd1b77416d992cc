// The POSIX part of name look-up: the system's resolver and inet_ntoa. The
// front end that every look-up goes through is shared (../shared/lookup.cpp).
#include "port/winsock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include "../shared/Lookup.h"

namespace port::detail {

port::IPv4Addresses SystemResolve(const std::string& name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        return {};
    }
    port::IPv4Addresses addresses;
    for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
            addresses.vecAddresses.push_back(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
        }
    }
    ::freeaddrinfo(result);
    return addresses;
}

}  // namespace port::detail

namespace ws {

char* inet_ntoa(in_addr in)
{
    thread_local char text[INET_ADDRSTRLEN];
    ::in_addr addr{};
    addr.s_addr = in.s_addr;
    if (::inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) {
        text[0] = '\0';
    }
    return text;
}

}  // namespace ws
