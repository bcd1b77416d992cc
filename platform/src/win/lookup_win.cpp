// The Windows part of name look-up: the system's resolver, with Winsock
// started on first use. The front end that every look-up goes through is
// shared (../shared/lookup.cpp): it hands out the layer's kept entries, not
// the system's per-thread one, and bounds each look-up by the request
// deadline, as on Linux.
#include <cstdint>
#include <optional>
#include <string>

#include "../shared/Lookup.h"
#include "port/winsock.h"

#include <ws2tcpip.h>

namespace port::detail {

port::IPv4Addresses SystemResolve(const std::string& name)
{
    static const int s_nStarted = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (s_nStarted != 0) {
        return {};
    }
    // getaddrinfo, not gethostbyname: the pool's threads take one look-up
    // after another, and the system's entry is the thread's, overwritten by
    // its next look-up.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pResult = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &pResult) != 0 || pResult == nullptr) {
        return {};
    }
    port::IPv4Addresses addresses;
    for (const addrinfo* pInfo = pResult; pInfo != nullptr; pInfo = pInfo->ai_next) {
        if (pInfo->ai_family == AF_INET && pInfo->ai_addr != nullptr) {
            addresses.vecAddresses.push_back(reinterpret_cast<const sockaddr_in*>(pInfo->ai_addr)->sin_addr.s_addr);
        }
    }
    freeaddrinfo(pResult);
    return addresses;
}

}  // namespace port::detail
