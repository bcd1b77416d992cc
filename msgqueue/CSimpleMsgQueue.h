// Locked first-in, first-out queue of small records: any thread appends, one
// consumer thread takes them off. Used as a base class.
//
// The consumer may also wait for a record instead of polling: WaitMsg looks
// for one for a short while, yielding the processor, and then sleeps until a
// producer wakes it. A producer signals only when the consumer actually
// sleeps, so appending costs no system call while the consumer polls or
// spins.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "port/sync.h"

template <typename T>
class CSimpleMsgQueue {
public:
    // How long WaitMsg looks for a record before it sleeps. A worker that is
    // about to finish is usually done within this time; waking from a sleep
    // on another virtual processor costs far more than this spin.
    static constexpr DWORD kWaitSpinUs = 100;

    CSimpleMsgQueue() { InitializeCriticalSection(&m_cs); }

    virtual ~CSimpleMsgQueue() { DeleteCriticalSection(&m_cs); }

    CSimpleMsgQueue(const CSimpleMsgQueue&) = delete;
    CSimpleMsgQueue& operator=(const CSimpleMsgQueue&) = delete;

    void PushMsg(T msg)
    {
        CCritSecLock lock(m_cs);  // released even when the container cannot grow
        m_queMSG.push_back(msg);
        m_nQueued.fetch_add(1, std::memory_order_seq_cst);
        // The wake-up is made while m_cs is held: the consumer cannot take
        // this record, and so cannot destroy the queue, before the producer
        // is done with it. The counter above and the sleeper count are each
        // written before the other is read, on both sides, so either the
        // consumer sees the record before it sleeps or the producer sees it
        // asleep.
        if (m_nSleepers.load(std::memory_order_seq_cst) != 0) {
            std::lock_guard<std::mutex> wakeLock(m_mtxWake);
            m_cvWake.notify_all();
        }
    }

    // An empty queue yields a default-made record and stays as it is.
    T PopMsg()
    {
        CCritSecLock lock(m_cs);
        T msg{};
        if (!m_queMSG.empty()) {
            msg = m_queMSG.front();
            m_queMSG.pop_front();
            m_nQueued.fetch_sub(1, std::memory_order_relaxed);
        }
        return msg;
    }

    T PeekMsg()
    {
        CCritSecLock lock(m_cs);
        return m_queMSG.empty() ? T{} : m_queMSG.front();
    }

    BOOL IsEmpty()
    {
        CCritSecLock lock(m_cs);
        return m_queMSG.empty() ? TRUE : FALSE;
    }

    // TRUE once the queue holds a record (it is left there for PopMsg), FALSE
    // when dwTimeoutMs passed first; INFINITE waits for ever. Looks for a
    // record for up to dwSpinUs first; a caller that expects nothing soon
    // passes 0 and goes to sleep at once. Only the consumer thread waits.
    BOOL WaitMsg(DWORD dwTimeoutMs, DWORD dwSpinUs = kWaitSpinUs)
    {
        if (m_nQueued.load(std::memory_order_seq_cst) != 0) {
            return TRUE;
        }
        if (dwTimeoutMs == 0) {
            return FALSE;
        }
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        if (dwSpinUs != 0) {
            const auto spinEnd = start + std::chrono::microseconds(dwSpinUs);
            do {
                SwitchToThread();
                if (m_nQueued.load(std::memory_order_seq_cst) != 0) {
                    return TRUE;
                }
            } while (Clock::now() < spinEnd);
        }

        std::unique_lock<std::mutex> wakeLock(m_mtxWake);
        m_nSleepers.fetch_add(1, std::memory_order_seq_cst);
        auto arrived = [this] {
            return m_nQueued.load(std::memory_order_seq_cst) != 0;
        };
        bool bArrived = true;
        if (dwTimeoutMs == INFINITE) {
            m_cvWake.wait(wakeLock, arrived);
        } else {
            bArrived = m_cvWake.wait_until(wakeLock, start + std::chrono::milliseconds(dwTimeoutMs), arrived);
        }
        m_nSleepers.fetch_sub(1, std::memory_order_seq_cst);
        return bArrived ? TRUE : FALSE;
    }

    // Test seam: consumers asleep in WaitMsg right now.
    unsigned SleepersForTest() const { return m_nSleepers.load(); }

private:
    std::deque<T> m_queMSG;
    CRITICAL_SECTION m_cs;
    // m_queMSG.size(), readable without m_cs so that a waiting consumer can
    // look at it as often as it likes.
    std::atomic<std::size_t> m_nQueued{0};
    // Consumers asleep in WaitMsg; a producer takes m_mtxWake only when
    // there is one.
    std::atomic<unsigned> m_nSleepers{0};
    std::mutex m_mtxWake;
    std::condition_variable m_cvWake;
};
