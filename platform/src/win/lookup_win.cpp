// gethostbyname on Windows: bounded by the request deadline, as on Linux, on
// the layer's look-up pool (../core/LookupPool.h), and handing out the
// layer's kept entries, not the system's per-thread one. Dotted addresses are
// answered here, anything else by the test seam when one is set (never
// "localhost"), else by the system.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "../shared/LookupPool.h"
#include "port/annotated_mutex.h"
#include "port/http_hooks.h"
#include "port/http_settings.h"
#include "port/winsock.h"

#include <ws2tcpip.h>

namespace {

using Clock = std::chrono::steady_clock;

using port::detail::CLookupPool;
using port::detail::ELookup;

port::CMutex g_resolverMutex;
port::testhooks::Resolver g_resolver SHD_GUARDED_BY(g_resolverMutex);  // empty: the system resolver

std::optional<std::uint32_t> SystemResolve(const std::string& strName)
{
    static const int s_nStarted = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (s_nStarted != 0) {
        return std::nullopt;
    }
    // getaddrinfo, not gethostbyname: the pool's threads take one look-up
    // after another, and the system's entry is the thread's, overwritten by
    // its next look-up.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pResult = nullptr;
    if (getaddrinfo(strName.c_str(), nullptr, &hints, &pResult) != 0 || pResult == nullptr) {
        return std::nullopt;
    }
    std::optional<std::uint32_t> uAddr;
    for (const addrinfo* pInfo = pResult; pInfo != nullptr; pInfo = pInfo->ai_next) {
        if (pInfo->ai_family == AF_INET && pInfo->ai_addr != nullptr) {
            uAddr = reinterpret_cast<const sockaddr_in*>(pInfo->ai_addr)->sin_addr.s_addr;
            break;
        }
    }
    freeaddrinfo(pResult);
    return uAddr;
}

// What a thread of the pool runs: the seam, or the system.
std::optional<std::uint32_t> Resolve(const std::string& strName)
{
    port::testhooks::Resolver fnResolver;
    {
        port::CMutexLock lock(g_resolverMutex);
        fnResolver = g_resolver;
    }
    if (fnResolver && strName != "localhost") {
        return fnResolver(strName);
    }
    return SystemResolve(strName);
}

// The process's look-up pool, whose threads ask Resolve.
CLookupPool& LookupPool()
{
    return CLookupPool::Get(&Resolve);
}

ELookup LookUp(const std::string& strName, std::uint32_t& uAddr)
{
    if (strName.empty()) {
        return ELookup::kNotResolved;
    }
    const unsigned long ulDotted = inet_addr(strName.c_str());
    if (ulDotted != INADDR_NONE) {
        uAddr = ulDotted;
        return ELookup::kResolved;
    }
    // The caller's thread waits no longer than a request would: a resolver
    // that hangs cannot hold the program's main thread.
    const Clock::time_point tpDeadline = Clock::now() +
                                         std::chrono::milliseconds(port::GetHttpSettings().dwRequestTimeoutMs);
    return LookupPool().Resolve(strName, tpDeadline, uAddr);
}

}  // namespace

namespace port::testhooks {
void SetResolver(Resolver resolver)
{
    port::CMutexLock lock(g_resolverMutex);
    g_resolver = std::move(resolver);
}

int LookupsInFlight()
{
    return LookupPool().InFlight();
}

int LookupThreads()
{
    return LookupPool().Threads();
}

int LookupThreadLimit()
{
    return CLookupPool::kMaxLookupThreads;
}

void FailLookupThreadStarts(bool bFail)
{
    CLookupPool::s_bFailThreadStarts.store(bFail);
}

void WaitForLookupsToFinish()
{
    LookupPool().WaitUntilIdle();
}
}  // namespace port::testhooks

namespace ws {
hostent* gethostbyname(const char* name)
{
    if (name == nullptr) {
        return nullptr;
    }
    const std::string strName = name;
    std::uint32_t uAddr = 0;
    switch (LookUp(strName, uAddr)) {
    case ELookup::kResolved:
        break;
    case ELookup::kNotResolved:
        WSASetLastError(WSAHOST_NOT_FOUND);
        return nullptr;
    case ELookup::kTimedOut:
        WSASetLastError(WSATRY_AGAIN);
        return nullptr;
    }
    return port::detail::CHostEntryTable<hostent>::Keep(strName, uAddr);
}
}  // namespace ws
