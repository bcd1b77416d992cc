// A plain mutex and its scoped lock that clang's -Wthread-safety can follow:
// libstdc++'s std::mutex carries no annotations, so members guarded by one
// could not name it. Not re-entrant; a condition variable waits on it through
// CMutexLock::Native (std::condition_variable_any is not needed).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "port/thread_annotations.h"

namespace port {

class SHD_CAPABILITY("mutex") CMutex {
public:
    CMutex() = default;
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    void Lock() SHD_ACQUIRE() { m_mtx.lock(); }
    void Unlock() SHD_RELEASE() { m_mtx.unlock(); }

protected:
    friend class CMutexLock;
    std::mutex m_mtx;
};

// A mutex with the one condition that its holders sleep on, for code that
// waits while it holds the lock without a CMutexLock of its own in reach.
class SHD_CAPABILITY("mutex") CWaitMutex : public CMutex {
public:
    // Releases the mutex while asleep and holds it again on return. Wakes
    // spuriously too: callers test their condition in a loop.
    void Wait() SHD_REQUIRES(this)
    {
        std::unique_lock<std::mutex> lock(m_mtx, std::adopt_lock);
        m_cv.wait(lock);
        lock.release();
    }
    // False once the deadline has passed.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline) SHD_REQUIRES(this)
    {
        std::unique_lock<std::mutex> lock(m_mtx, std::adopt_lock);
        const bool bInTime = m_cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return bInTime;
    }
    void NotifyOne() { m_cv.notify_one(); }
    void NotifyAll() { m_cv.notify_all(); }

private:
    std::condition_variable m_cv;
};

// Holds a CMutex for one scope. Wait/WaitUntil let a condition variable
// release and retake it; the checker treats the lock as held throughout,
// which is what the code around a wait may assume.
class SHD_SCOPED_CAPABILITY CMutexLock {
public:
    explicit CMutexLock(CMutex& mtx) SHD_ACQUIRE(mtx) : m_lock(mtx.m_mtx) {}
    ~CMutexLock() SHD_RELEASE() = default;
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;

    void Wait(std::condition_variable& cv) { cv.wait(m_lock); }
    template <class TimePoint>
    std::cv_status WaitUntil(std::condition_variable& cv, const TimePoint& tp)
    {
        return cv.wait_until(m_lock, tp);
    }

private:
    std::unique_lock<std::mutex> m_lock;
};

}  // namespace port
