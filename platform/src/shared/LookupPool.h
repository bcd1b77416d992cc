// What the layer's name look-ups share on both systems: the pool that bounds
// them and the table of the entries gethostbyname hands out.
//
// A system look-up cannot be cancelled, so a caller waits for it on a thread
// of the process's look-up pool, no longer than its own deadline, and a
// look-up given up on ends on its own thread. The pool runs at most
// kMaxLookupThreads look-ups at once: a resolver that never answers holds
// those threads for good but no more; later look-ups wait in the queue within
// their own deadline, and one that gives up leaves the queue, so nothing piles
// up for nobody.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "port/annotated_mutex.h"
#include "port/ipv4.h"
#include "port/thread_annotations.h"

namespace port::detail {

enum class ELookup { kResolved, kNotResolved, kTimedOut };

// Invariants, under m_mtx: every queued job has a caller waiting for it;
// m_nBusy jobs are running (abandoned ones included); m_nThreads - m_nBusy
// threads are about to take a job or to end, and a thread is started only
// while there are fewer of those than queued jobs. Never destroyed: a held
// look-up may finish while the process exits.
class CLookupPool {
public:
    using Resolver = port::IPv4Addresses (*)(const std::string& strName);

    // The most look-ups that run at once. A downloader runs five tasks; a
    // few downloaders together look up without waiting.
    static constexpr int kMaxLookupThreads = 8;

    // The process's pool, whose threads ask fnResolve (the first call's).
    static CLookupPool& Get(Resolver fnResolve)
    {
        static auto* s_pPool = new CLookupPool(fnResolve);
        return *s_pPool;
    }

    CLookupPool(const CLookupPool&) = delete;
    CLookupPool& operator=(const CLookupPool&) = delete;

    ELookup Resolve(const std::string& strName, std::chrono::steady_clock::time_point tpDeadline,
                    port::IPv4Addresses& addresses)
    {
        auto spJob = std::make_shared<CJob>();
        spJob->strName = strName;
        CMutexLock lock(m_mtx);
        m_queJobs.push_back(spJob);
        if (m_nThreads - m_nBusy < static_cast<int>(m_queJobs.size()) && m_nThreads < kMaxLookupThreads) {
            if (StartThread()) {
                ++m_nThreads;
            } else if (m_nThreads == 0) {
                // No thread to be had: a running one would take the job when
                // it is free, but with none running nothing ever would.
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
        if (spJob->addresses.Empty()) {
            return ELookup::kNotResolved;
        }
        addresses = std::move(spJob->addresses);
        return ELookup::kResolved;
    }

    int InFlight()
    {
        CMutexLock lock(m_mtx);
        return static_cast<int>(m_queJobs.size()) + m_nBusy;
    }

    int Threads()
    {
        CMutexLock lock(m_mtx);
        return m_nThreads;
    }

    void WaitUntilIdle()
    {
        CMutexLock lock(m_mtx);
        while (!m_queJobs.empty() || m_nBusy != 0) {
            lock.Wait(m_cvIdle);
        }
    }

    // Test seam: thread starts fail as when the system has none left.
    static inline std::atomic<bool> s_bFailThreadStarts{false};

private:
    struct CJob {
        std::string strName;
        bool bDone = false;  // under the pool's m_mtx, as addresses
        port::IPv4Addresses addresses;
    };

    explicit CLookupPool(Resolver fnResolve) : m_fnResolve(fnResolve) {}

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
                CMutexLock lock(m_mtx);
                if (m_queJobs.empty()) {
                    --m_nThreads;
                    return;
                }
                spJob = m_queJobs.front();
                m_queJobs.pop_front();
                ++m_nBusy;
            }
            port::IPv4Addresses found = m_fnResolve(spJob->strName);
            {
                CMutexLock lock(m_mtx);
                spJob->addresses = std::move(found);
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

    const Resolver m_fnResolve;
    CMutex m_mtx;
    std::condition_variable m_cvDone;  // some job is done; each waiter checks its own
    std::condition_variable m_cvIdle;  // nothing queued or running
    std::deque<std::shared_ptr<CJob>> m_queJobs SHD_GUARDED_BY(m_mtx);
    int m_nThreads SHD_GUARDED_BY(m_mtx) = 0;
    int m_nBusy SHD_GUARDED_BY(m_mtx) = 0;
};

// The entries gethostbyname hands out: one per name for the life of the
// process, unlike the system's per-thread one, since callers hold on to the
// pointer (the room user list service keeps its proxy's entry for good). A
// name that moves keeps its entry, with the address of its latest look-up.
// THostent is the system's hostent (the layer's own on Linux).
template <class THostent>
class CHostEntryTable {
public:
    static THostent* Keep(const std::string& strName, std::uint32_t uAddr)
    {
        CHostEntryTable& table = Get();
        CMutexLock lock(table.m_mtx);
        std::unique_ptr<CEntry>& spEntry = table.m_mapEntries[strName];
        if (!spEntry) {
            spEntry = std::make_unique<CEntry>();
            spEntry->strName = strName;
            spEntry->entry.h_name = spEntry->strName.data();
            spEntry->entry.h_aliases = spEntry->apAliases;
            spEntry->entry.h_addrtype = 2;  // AF_INET on both systems
            spEntry->entry.h_length = sizeof(std::uint32_t);
            spEntry->apAddr[0] = reinterpret_cast<char*>(&spEntry->uAddr);
            spEntry->entry.h_addr_list = spEntry->apAddr;
        }
        spEntry->uAddr = uAddr;
        return &spEntry->entry;
    }

private:
    struct CEntry {
        std::string strName;
        std::uint32_t uAddr = 0;  // network order
        char* apAddr[2] = {nullptr, nullptr};
        char* apAliases[1] = {nullptr};
        THostent entry{};
    };

    CHostEntryTable() = default;

    // Never destroyed: a worker thread may still look a name up while the
    // process exits.
    static CHostEntryTable& Get()
    {
        static auto* s_pTable = new CHostEntryTable;
        return *s_pTable;
    }

    CMutex m_mtx;
    std::map<std::string, std::unique_ptr<CEntry>> m_mapEntries SHD_GUARDED_BY(m_mtx);
};

}  // namespace port::detail
