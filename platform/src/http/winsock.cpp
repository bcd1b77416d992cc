// Name look-up: gethostbyname, inet_ntoa, and the look-ups of HTTP requests.
//
// Every look-up of the layer goes through ResolveIPv4: dotted addresses and
// loopback names are answered here, anything else by the test seam when one
// is set, else by the system (IPv4 only). A request's look-up is bounded by
// its deadline: it runs on a detached thread that shares only a reference-
// counted result with the caller, so a look-up abandoned at the deadline
// finishes later into state that is still alive, and is then freed.
#include "port/winsock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "HttpInternal.h"
#include "port/annotated_mutex.h"
#include "port/ascii.h"
#include "port/http_hooks.h"

namespace {

port::CMutex g_resolverMutex;
port::testhooks::Resolver g_resolver SHD_GUARDED_BY(g_resolverMutex);  // empty: the system resolver

// One entry per name, kept for the life of the process: callers hold on to the
// pointer (the room list service keeps its proxy's entry for good).
struct HostEntry {
    std::string name;
    std::uint32_t address = 0;
    char* addressList[2] = {nullptr, nullptr};
    char* aliases[1] = {nullptr};
    ws::hostent entry{};
};

port::CMutex g_hostMutex;
std::map<std::string, std::unique_ptr<HostEntry>>& HostTable() SHD_REQUIRES(g_hostMutex)
{
    // Never destroyed: a worker thread may still look a name up while the
    // process exits.
    static auto* table = new std::map<std::string, std::unique_ptr<HostEntry>>();
    return *table;
}

std::optional<std::uint32_t> SystemResolve(const std::string& name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        return std::nullopt;
    }
    std::optional<std::uint32_t> address;
    for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
            address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
            break;
        }
    }
    ::freeaddrinfo(result);
    return address;
}

// Look-ups started on a thread of their own and not yet finished. Never
// destroyed: an abandoned look-up may finish while the process exits.
struct CLookupsInFlight {
    port::CMutex m_mtx;
    std::condition_variable m_cvNone;
    int m_nCount SHD_GUARDED_BY(m_mtx) = 0;
};

CLookupsInFlight& InFlight()
{
    static auto* s_pInFlight = new CLookupsInFlight;
    return *s_pInFlight;
}

// What one bounded look-up and its caller share; whichever lets go last frees it.
struct CLookupResult {
    port::CMutex m_mtx;
    std::condition_variable m_cvDone;
    bool m_bDone SHD_GUARDED_BY(m_mtx) = false;
    std::optional<std::uint32_t> m_address SHD_GUARDED_BY(m_mtx);
};

// The lower-case name without one trailing dot ("example.test." names the same
// host as "example.test").
std::string CanonicalName(const std::string& name)
{
    std::string lower = port::AsciiLower(name);
    if (!lower.empty() && lower.back() == '.') {
        lower.pop_back();
    }
    return lower;
}

}  // namespace

namespace port::detail {

std::optional<std::uint32_t> ParseDottedIPv4(const std::string& text)
{
    // inet_pton takes exactly four decimal parts, unlike inet_aton ("127.1").
    ::in_addr addr{};
    if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) {
        return std::nullopt;
    }
    return addr.s_addr;
}

bool IsLoopbackName(const std::string& name)
{
    static constexpr std::string_view kLocalhost = "localhost";
    const std::string canonical = CanonicalName(name);
    if (canonical == kLocalhost) {
        return true;
    }
    // "x.localhost", never ".localhost" alone: a name has no empty label.
    return canonical.size() > kLocalhost.size() + 1 &&
           canonical.compare(canonical.size() - kLocalhost.size(), kLocalhost.size(), kLocalhost) == 0 &&
           canonical[canonical.size() - kLocalhost.size() - 1] == '.' && canonical.front() != '.';
}

std::optional<std::uint32_t> ResolveLocally(const std::string& name)
{
    if (auto dotted = ParseDottedIPv4(name)) {
        return dotted;
    }
    if (IsLoopbackName(name)) {
        return htonl(INADDR_LOOPBACK);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> ResolveIPv4(const std::string& name)
{
    if (name.empty()) {
        return std::nullopt;
    }
    if (auto local = ResolveLocally(name)) {
        return local;
    }
    port::testhooks::Resolver resolver;
    {
        port::CMutexLock lock(g_resolverMutex);
        resolver = g_resolver;
    }
    return resolver ? resolver(name) : SystemResolve(name);
}

ELookup ResolveIPv4Until(const std::string& name, std::chrono::steady_clock::time_point deadline,
                         std::uint32_t& address)
{
    if (name.empty()) {
        return ELookup::kNotResolved;
    }
    if (auto local = ResolveLocally(name)) {
        address = *local;
        return ELookup::kResolved;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
        return ELookup::kTimedOut;
    }

    auto spResult = std::make_shared<CLookupResult>();
    CLookupsInFlight& inFlight = InFlight();
    {
        port::CMutexLock lock(inFlight.m_mtx);
        ++inFlight.m_nCount;
    }
    try {
        std::thread([spResult, name, &inFlight] {
            std::optional<std::uint32_t> found = ResolveIPv4(name);
            {
                port::CMutexLock lock(spResult->m_mtx);
                spResult->m_address = found;
                spResult->m_bDone = true;
            }
            spResult->m_cvDone.notify_all();
            port::CMutexLock lock(inFlight.m_mtx);
            if (--inFlight.m_nCount == 0) {
                inFlight.m_cvNone.notify_all();
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: look the name up here, unbounded, as before.
        {
            port::CMutexLock lock(inFlight.m_mtx);
            if (--inFlight.m_nCount == 0) {
                inFlight.m_cvNone.notify_all();
            }
        }
        std::optional<std::uint32_t> found = ResolveIPv4(name);
        if (!found) {
            return ELookup::kNotResolved;
        }
        address = *found;
        return ELookup::kResolved;
    }

    port::CMutexLock lock(spResult->m_mtx);
    while (!spResult->m_bDone) {
        if (lock.WaitUntil(spResult->m_cvDone, deadline) == std::cv_status::timeout && !spResult->m_bDone) {
            return ELookup::kTimedOut;
        }
    }
    if (!spResult->m_address) {
        return ELookup::kNotResolved;
    }
    address = *spResult->m_address;
    return ELookup::kResolved;
}

}  // namespace port::detail

namespace ws {

hostent* gethostbyname(const char* name)
{
    if (name == nullptr) {
        return nullptr;
    }
    std::string key(name);
    std::optional<std::uint32_t> address = port::detail::ResolveIPv4(key);
    if (!address) {
        return nullptr;
    }

    port::CMutexLock lock(g_hostMutex);
    auto& slot = HostTable()[key];
    if (!slot) {
        slot = std::make_unique<HostEntry>();
        HostEntry& e = *slot;
        e.name = key;
        e.address = *address;
        e.addressList[0] = reinterpret_cast<char*>(&e.address);
        e.entry.h_name = e.name.data();
        e.entry.h_aliases = e.aliases;
        e.entry.h_addrtype = AF_INET;
        e.entry.h_length = sizeof(std::uint32_t);
        e.entry.h_addr_list = e.addressList;
    } else if (slot->address != *address) {
        // Updated in place: earlier callers keep a valid pointer.
        slot->address = *address;
    }
    return &slot->entry;
}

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

namespace port::testhooks {

void SetResolver(Resolver resolver)
{
    port::CMutexLock lock(g_resolverMutex);
    g_resolver = std::move(resolver);
}

int LookupsInFlight()
{
    CLookupsInFlight& inFlight = InFlight();
    port::CMutexLock lock(inFlight.m_mtx);
    return inFlight.m_nCount;
}

void WaitForLookupsToFinish()
{
    CLookupsInFlight& inFlight = InFlight();
    port::CMutexLock lock(inFlight.m_mtx);
    while (inFlight.m_nCount != 0) {
        lock.Wait(inFlight.m_cvNone);
    }
}

}  // namespace port::testhooks
