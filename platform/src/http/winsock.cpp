#include "port/winsock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "HttpInternal.h"

namespace {

std::mutex g_resolverMutex;
ws::Resolver g_resolver;  // empty: the system resolver

// One entry per name, kept for the life of the process: callers hold on to the
// pointer (the room list service keeps its proxy's entry for good).
struct HostEntry {
    std::string name;
    std::uint32_t address = 0;
    char* addressList[2] = {nullptr, nullptr};
    char* aliases[1] = {nullptr};
    ws::hostent entry{};
};

std::mutex g_hostMutex;
std::map<std::string, std::unique_ptr<HostEntry>>& HostTable()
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
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr)
        return std::nullopt;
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

}  // namespace

namespace port::detail {

std::optional<std::uint32_t> ParseDottedIPv4(const std::string& text)
{
    // inet_pton takes exactly four decimal parts, unlike inet_aton ("127.1").
    ::in_addr addr{};
    if (::inet_pton(AF_INET, text.c_str(), &addr) != 1)
        return std::nullopt;
    return addr.s_addr;
}

std::optional<std::uint32_t> ResolveIPv4(const std::string& name)
{
    if (name.empty())
        return std::nullopt;
    if (auto dotted = ParseDottedIPv4(name))
        return dotted;
    ws::Resolver resolver;
    {
        std::lock_guard<std::mutex> lock(g_resolverMutex);
        resolver = g_resolver;
    }
    return resolver ? resolver(name) : SystemResolve(name);
}

}  // namespace port::detail

namespace ws {

hostent* gethostbyname(const char* name)
{
    if (name == nullptr)
        return nullptr;
    std::string key(name);
    std::optional<std::uint32_t> address = port::detail::ResolveIPv4(key);
    if (!address)
        return nullptr;

    std::lock_guard<std::mutex> lock(g_hostMutex);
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
    if (::inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr)
        text[0] = '\0';
    return text;
}

void SetResolverForTest(Resolver resolver)
{
    std::lock_guard<std::mutex> lock(g_resolverMutex);
    g_resolver = std::move(resolver);
}

}  // namespace ws
