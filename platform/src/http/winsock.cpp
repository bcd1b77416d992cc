// Name look-up: gethostbyname, inet_ntoa, and the look-ups of HTTP requests.
//
// Every look-up of the layer goes through ResolveIPv4: dotted addresses and
// loopback names are answered here, anything else by the test seam when one
// is set, else by the system (IPv4 only). A look-up that asks a resolver is
// bounded twice: by its caller's deadline, since getaddrinfo cannot be
// cancelled and the caller waits for it on a thread of the process's look-up
// pool; and by the pool, which runs at most kMaxLookupThreads of them at once.
// A resolver that never answers holds those threads for good but no more:
// later look-ups wait in the pool's queue within their own deadline, and one
// that gives up leaves the queue, so nothing piles up for nobody.
#include "port/winsock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "HttpInternal.h"
#include "port/annotated_mutex.h"
#include "port/ascii.h"
#include "port/http_hooks.h"
#include "port/sync.h"
#include "port/wininet.h"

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

// The look-ups of one process. Invariants, under m_mtx: every queued job has
// a caller waiting for it; m_nBusy jobs are running (abandoned ones
// included); m_nThreads - m_nBusy threads are about to take a job or to end,
// and a thread is started only while there are fewer of those than queued
// jobs. Never destroyed: a held look-up may finish while the process exits.
class CLookupPool {
public:
    // The most look-ups that run at once. A downloader runs five tasks; a
    // few downloaders together look up without waiting.
    static constexpr int kMaxLookupThreads = 8;

    static CLookupPool& Get()
    {
        static auto* s_pPool = new CLookupPool;
        return *s_pPool;
    }

    port::detail::ELookup Resolve(const std::string& name, std::chrono::steady_clock::time_point deadline,
                                  std::uint32_t& address)
    {
        auto spJob = std::make_shared<CJob>();
        spJob->strName = name;
        port::CMutexLock lock(m_mtx);
        m_queJobs.push_back(spJob);
        if (m_nThreads - m_nBusy < static_cast<int>(m_queJobs.size()) && m_nThreads < kMaxLookupThreads) {
            if (StartThread()) {
                ++m_nThreads;
            } else if (m_nThreads == 0) {
                // No thread to be had: a running one would take the job when
                // it is free, but with none running nothing ever would.
                m_queJobs.pop_back();
                return port::detail::ELookup::kNotResolved;
            }
        }
        while (!spJob->bDone) {
            if (lock.WaitUntil(m_cvDone, deadline) == std::cv_status::timeout && !spJob->bDone) {
                // Still queued: nobody is to run it. Running: it ends on its
                // thread into the job, which its thread still holds.
                const auto it = std::find(m_queJobs.begin(), m_queJobs.end(), spJob);
                if (it != m_queJobs.end()) {
                    m_queJobs.erase(it);
                }
                NotifyIfIdle();
                return port::detail::ELookup::kTimedOut;
            }
        }
        if (!spJob->address) {
            return port::detail::ELookup::kNotResolved;
        }
        address = *spJob->address;
        return port::detail::ELookup::kResolved;
    }

    int InFlight()
    {
        port::CMutexLock lock(m_mtx);
        return static_cast<int>(m_queJobs.size()) + m_nBusy;
    }

    int Threads()
    {
        port::CMutexLock lock(m_mtx);
        return m_nThreads;
    }

    void WaitUntilIdle()
    {
        port::CMutexLock lock(m_mtx);
        while (!m_queJobs.empty() || m_nBusy != 0) {
            lock.Wait(m_cvIdle);
        }
    }

private:
    struct CJob {
        std::string strName;
        bool bDone = false;  // under the pool's m_mtx, as address
        std::optional<std::uint32_t> address;
    };

    CLookupPool() = default;

    bool StartThread()
    {
        if (s_bFailThreadStarts.load()) {
            return false;
        }
        try {
            std::thread([this] { Work(); }).detach();
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    // A thread takes jobs until the queue is empty, and then ends: an idle
    // process keeps no look-up threads.
    void Work()
    {
        for (;;) {
            std::shared_ptr<CJob> spJob;
            {
                port::CMutexLock lock(m_mtx);
                if (m_queJobs.empty()) {
                    --m_nThreads;
                    return;
                }
                spJob = m_queJobs.front();
                m_queJobs.pop_front();
                ++m_nBusy;
            }
            std::optional<std::uint32_t> found = port::detail::ResolveIPv4(spJob->strName);
            {
                port::CMutexLock lock(m_mtx);
                spJob->address = found;
                spJob->bDone = true;
                --m_nBusy;
                NotifyIfIdle();
            }
            m_cvDone.notify_all();
        }
    }

    void NotifyIfIdle() SHD_REQUIRES(m_mtx)
    {
        if (m_queJobs.empty() && m_nBusy == 0) {
            m_cvIdle.notify_all();
        }
    }

    port::CMutex m_mtx;
    std::condition_variable m_cvDone;  // some job is done; each waiter checks its own
    std::condition_variable m_cvIdle;  // nothing queued or running
    std::deque<std::shared_ptr<CJob>> m_queJobs SHD_GUARDED_BY(m_mtx);
    int m_nThreads SHD_GUARDED_BY(m_mtx) = 0;
    int m_nBusy SHD_GUARDED_BY(m_mtx) = 0;

public:
    // Test seam: thread starts fail as when the system has none left.
    static inline std::atomic<bool> s_bFailThreadStarts{false};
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
    return CLookupPool::Get().Resolve(name, deadline, address);
}

}  // namespace port::detail

namespace ws {

hostent* gethostbyname(const char* name)
{
    if (name == nullptr) {
        return nullptr;
    }
    std::string key(name);
    // The caller's thread waits no longer than a request would: a resolver
    // that hangs cannot hold the program's main thread.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(port::GetHttpSettings().dwRequestTimeoutMs);
    std::uint32_t resolved = 0;
    switch (port::detail::ResolveIPv4Until(key, deadline, resolved)) {
    case port::detail::ELookup::kResolved:
        break;
    case port::detail::ELookup::kNotResolved:
        SetLastError(WSAHOST_NOT_FOUND);
        return nullptr;
    case port::detail::ELookup::kTimedOut:
        SetLastError(WSATRY_AGAIN);
        return nullptr;
    }
    const std::optional<std::uint32_t> address = resolved;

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
    return CLookupPool::Get().InFlight();
}

int LookupThreads()
{
    return CLookupPool::Get().Threads();
}

void FailLookupThreadStarts(bool bFail)
{
    CLookupPool::s_bFailThreadStarts.store(bFail);
}

int LookupThreadLimit()
{
    return CLookupPool::kMaxLookupThreads;
}

void WaitForLookupsToFinish()
{
    CLookupPool::Get().WaitUntilIdle();
}

}  // namespace port::testhooks
