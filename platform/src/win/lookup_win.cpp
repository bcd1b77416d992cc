// gethostbyname on Windows: bounded by the request deadline, as on Linux.
//
// The system's look-up cannot be cancelled, so the caller waits for it on a
// thread of the process's look-up pool, no longer than the deadline of one
// request (port::HttpSettings), and a look-up given up on ends on its own
// thread. The pool runs at most kMaxLookupThreads look-ups at once: a resolver
// that never answers holds those threads for good but no more; later
// look-ups wait in the queue within their own deadline, and one that gives up
// leaves the queue. Dotted addresses are answered here, anything else by the
// test seam when one is set (never "localhost"), else by the system.
//
// The entry handed out is one per name for the life of the process, unlike
// the system's per-thread one: the room user list service keeps the pointer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "port/annotated_mutex.h"
#include "port/http_hooks.h"
#include "port/http_settings.h"
#include "port/winsock.h"

#include <ws2tcpip.h>

namespace {

using Clock = std::chrono::steady_clock;

enum class ELookup { kResolved, kNotResolved, kTimedOut };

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

// The look-ups of one process. Invariants, under m_mtx: every queued job has
// a caller waiting for it; m_nBusy jobs are running (abandoned ones
// included); m_nThreads - m_nBusy threads are about to take a job or to end,
// and a thread is started only while there are fewer of those than queued
// jobs. Never destroyed: a held look-up may finish while the process exits.
class CLookupPool {
public:
    // The most look-ups that run at once, as on Linux.
    static constexpr int kMaxLookupThreads = 8;

    static CLookupPool& Get()
    {
        static auto* s_pPool = new CLookupPool;
        return *s_pPool;
    }

    ELookup Resolve(const std::string& strName, Clock::time_point tpDeadline, std::uint32_t& uAddr)
    {
        auto spJob = std::make_shared<CJob>();
        spJob->strName = strName;
        port::CMutexLock lock(m_mtx);
        m_queJobs.push_back(spJob);
        if (m_nThreads - m_nBusy < static_cast<int>(m_queJobs.size()) && m_nThreads < kMaxLookupThreads) {
            if (StartThread()) {
                ++m_nThreads;
            } else if (m_nThreads == 0) {
                // With no thread running, nothing would ever take the job.
                m_queJobs.pop_back();
                return ELookup::kNotResolved;
            }
        }
        while (!spJob->bDone) {
            if (lock.WaitUntil(m_cvDone, tpDeadline) == std::cv_status::timeout && !spJob->bDone) {
                // Still queued: nobody is to run it. Running: it ends on its
                // thread into the job, which its thread still holds.
                const auto it = std::find(m_queJobs.begin(), m_queJobs.end(), spJob);
                if (it != m_queJobs.end()) {
                    m_queJobs.erase(it);
                }
                NotifyIfIdle();
                return ELookup::kTimedOut;
            }
        }
        if (!spJob->uAddr) {
            return ELookup::kNotResolved;
        }
        uAddr = *spJob->uAddr;
        return ELookup::kResolved;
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

    // Test seam: thread starts fail as when the system has none left.
    static inline std::atomic<bool> s_bFailThreadStarts{false};

private:
    struct CJob {
        std::string strName;
        bool bDone = false;  // under the pool's m_mtx, as uAddr
        std::optional<std::uint32_t> uAddr;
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
            std::optional<std::uint32_t> uFound = ::Resolve(spJob->strName);
            {
                port::CMutexLock lock(m_mtx);
                spJob->uAddr = uFound;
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
};

struct CHostEntry {
    std::string strName;
    in_addr addr{};
    char* apAddr[2] = {};
    char* apAliases[1] = {};
    hostent entry{};
};

port::CMutex g_hostMutex;
std::map<std::string, std::unique_ptr<CHostEntry>>& HostEntries() SHD_REQUIRES(g_hostMutex)
{
    static auto* s_pEntries = new std::map<std::string, std::unique_ptr<CHostEntry>>;
    return *s_pEntries;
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
    return CLookupPool::Get().Resolve(strName, tpDeadline, uAddr);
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
    return CLookupPool::Get().InFlight();
}

int LookupThreads()
{
    return CLookupPool::Get().Threads();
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
    CLookupPool::Get().WaitUntilIdle();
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
    port::CMutexLock lock(g_hostMutex);
    std::unique_ptr<CHostEntry>& spEntry = HostEntries()[strName];
    if (!spEntry) {
        spEntry = std::make_unique<CHostEntry>();
        spEntry->strName = strName;
        spEntry->entry.h_name = spEntry->strName.data();
        spEntry->entry.h_aliases = spEntry->apAliases;
        spEntry->entry.h_addrtype = AF_INET;
        spEntry->entry.h_length = 4;
        spEntry->apAddr[0] = reinterpret_cast<char*>(&spEntry->addr);
        spEntry->entry.h_addr_list = spEntry->apAddr;
    }
    // A name that moves keeps its entry, with the address of the latest look-up.
    spEntry->addr.s_addr = uAddr;
    return &spEntry->entry;
}
}  // namespace ws
