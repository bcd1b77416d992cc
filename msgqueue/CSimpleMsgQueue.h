// Locked first-in, first-out queue of small records: any thread appends, one
// consumer thread takes them off. Used as a base class.
//
// The consumer may also wait for a record instead of polling: WaitMsg looks
// for one for a while, yielding the processor, and then sleeps until a
// producer wakes it. How long it looks is learned from its recent waits and
// cut down or dropped while the machine has no processor to spare
// (port/spin.h). A producer signals only when the consumer
// actually sleeps, so appending costs no system call while the consumer polls
// or spins.
//
// Lifetime: the queue may be destroyed once no producer will push again and
// the consumer is not inside WaitMsg; records still queued are dropped. A
// consumer that has taken a producer's last record may destroy the queue at
// once: the producer may still be waking it, outside the queue's lock, and
// the destructor waits for that PushMsg to return.
//
// Memory order: what a producer wrote before PushMsg is visible to the
// consumer after the PopMsg (or PeekMsg) that returns that record; a WaitMsg
// that returns TRUE orders the same, since the count it reads is written
// under m_cs after the record. Records of one producer leave in the order it
// pushed them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "port/annotated_mutex.h"
#include "port/spin.h"
#include "port/sync.h"
#include "port/thread_annotations.h"

template <typename T>
class CSimpleMsgQueuePeer;

template <typename T>
class CSimpleMsgQueue {
public:
    // WaitMsg's spin argument: as learned from the recent waits.
    static constexpr DWORD kLearnedSpin = 0xFFFFFFFF;

    CSimpleMsgQueue() { InitializeCriticalSection(&m_cs); }

    virtual ~CSimpleMsgQueue()
    {
        // A producer whose record was taken may still be in the last lines
        // of PushMsg; that is a matter of microseconds.
        while (m_nPushing.load(std::memory_order_acquire) != 0) {
            SwitchToThread();
        }
        DeleteCriticalSection(&m_cs);
    }

    CSimpleMsgQueue(const CSimpleMsgQueue&) = delete;
    CSimpleMsgQueue& operator=(const CSimpleMsgQueue&) = delete;

    void PushMsg(T msg) SHD_EXCLUDES(m_cs, m_mtxWake)
    {
        // Counted before the record is in, so that a consumer that takes it
        // sees the push as still going on until it returns.
        m_nPushing.fetch_add(1, std::memory_order_seq_cst);
        bool bWake = false;
        {
            CCritSecLock lock(m_cs);  // released even when the container cannot grow
            m_queMSG.push_back(msg);
            m_nQueued.fetch_add(1, std::memory_order_seq_cst);
            // The counter above and the sleeper count are each written before
            // the other is read, on both sides, so either the consumer sees
            // the record before it sleeps or the producer sees it asleep.
            bWake = m_nSleepers.load(std::memory_order_seq_cst) != 0;
        }
        // The wake-up comes after m_cs is left: a consumer woken while the
        // producer still held it would go straight back to sleep on it.
        if (bWake) {
            {
                // Taken only once the consumer is inside its wait, so the
                // signal below cannot come before it.
                port::CMutexLock wakeLock(m_mtxWake);
                // The sleeper learns when the record came, not when it woke.
                m_tpPushed = Clock::now();
            }
            m_mtxWake.NotifyOne();
        }
        m_nPushing.fetch_sub(1, std::memory_order_release);  // the last touch of the queue
    }

    // An empty queue yields a default-made record and stays as it is.
    T PopMsg() SHD_EXCLUDES(m_cs)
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

    T PeekMsg() SHD_EXCLUDES(m_cs)
    {
        CCritSecLock lock(m_cs);
        return m_queMSG.empty() ? T{} : m_queMSG.front();
    }

    BOOL IsEmpty() SHD_EXCLUDES(m_cs)
    {
        CCritSecLock lock(m_cs);
        return m_queMSG.empty() ? TRUE : FALSE;
    }

    // TRUE once the queue holds a record (it is left there for PopMsg), FALSE
    // when dwTimeoutMs passed first; INFINITE waits for ever. Looks for a
    // record for up to dwSpinUs first (kLearnedSpin: as long as the recent
    // waits suggest; never past port::SpinTuning::kMaxSpinUs); a caller that
    // knows nothing is due soon passes 0 and goes to sleep at once. Only the
    // consumer thread waits.
    BOOL WaitMsg(DWORD dwTimeoutMs, DWORD dwSpinUs = kLearnedSpin) SHD_EXCLUDES(m_mtxWake)
    {
        if (m_nQueued.load(std::memory_order_seq_cst) != 0) {
            return TRUE;
        }
        if (dwTimeoutMs == 0) {
            return FALSE;
        }
        const auto start = Clock::now();
        const DWORD dwPlannedUs = dwSpinUs == kLearnedSpin ? m_plan.SpinUs() : dwSpinUs;
        if (port::SpinFor(dwPlannedUs, [&] { return Look(start); })) {
            return TRUE;
        }
        return SleepUntilPushed(start, dwTimeoutMs);
    }

private:
    using Clock = std::chrono::steady_clock;

    friend class CSimpleMsgQueuePeer<T>;

    void NoteWait(Clock::time_point start, Clock::time_point end)
    {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
        m_plan.NoteWait(static_cast<std::uint64_t>(std::max<std::int64_t>(us, 0)));
    }

    // One look of a spinning wait; a record that is there ends the wait.
    bool Look(Clock::time_point start)
    {
        ++m_uSpinLooks;
        if (m_nQueued.load(std::memory_order_seq_cst) == 0) {
            return false;
        }
        NoteWait(start, Clock::now());
        return true;
    }

    BOOL SleepUntilPushed(Clock::time_point start, DWORD dwTimeoutMs) SHD_EXCLUDES(m_mtxWake)
    {
        bool bArrived = false;
        Clock::time_point tpPushed;
        {
            port::CMutexLock wakeLock(m_mtxWake);
            m_tpPushed = Clock::time_point{};
            m_nSleepers.fetch_add(1, std::memory_order_seq_cst);
            const auto deadline = start + std::chrono::milliseconds(dwTimeoutMs);
            bArrived = m_nQueued.load(std::memory_order_seq_cst) != 0;
            while (!bArrived) {
                if (dwTimeoutMs == INFINITE) {
                    m_mtxWake.Wait();
                } else if (!m_mtxWake.WaitUntil(deadline)) {
                    bArrived = m_nQueued.load(std::memory_order_seq_cst) != 0;
                    break;
                }
                bArrived = m_nQueued.load(std::memory_order_seq_cst) != 0;
            }
            m_nSleepers.fetch_sub(1, std::memory_order_seq_cst);
            tpPushed = m_tpPushed;
        }
        // After the wake lock: the process-wide wake-up figures take a lock of
        // their own, which a producer of this queue must not wait behind.
        const Clock::time_point now = Clock::now();
        const bool bWoken = bArrived && tpPushed != Clock::time_point{};
        const Clock::time_point tpWoke = bWoken ? std::min(tpPushed, now) : now;
        if (bWoken) {
            port::NoteWakeUp(now - tpWoke);
        }
        NoteWait(start, tpWoke);
        return bArrived ? TRUE : FALSE;
    }

    std::deque<T> m_queMSG SHD_GUARDED_BY(m_cs);
    CRITICAL_SECTION m_cs;
    // m_queMSG.size(), readable without m_cs so that a waiting consumer can
    // look at it as often as it likes.
    std::atomic<std::size_t> m_nQueued{0};
    // Producers inside PushMsg, which the destructor waits out.
    std::atomic<unsigned> m_nPushing{0};
    // Consumers asleep in WaitMsg; a producer takes m_mtxWake only when
    // there is one.
    std::atomic<unsigned> m_nSleepers{0};
    port::CWaitMutex m_mtxWake;
    // When a producer last woke a sleeping consumer; empty when none did
    // since the consumer went to sleep.
    Clock::time_point m_tpPushed SHD_GUARDED_BY(m_mtxWake);
    // The consumer's alone, like the count of looks that tests read.
    port::CWaitSpinPlan m_plan;
    unsigned m_uSpinLooks = 0;
};
