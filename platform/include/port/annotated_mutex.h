// A plain mutex and its scoped lock that clang's -Wthread-safety can follow:
// libstdc++'s std::mutex carries no annotations, so members guarded by one
// could not name it. Not re-entrant; a condition variable waits on it through
// CMutexLock::Native (std::condition_variable_any is not needed).
#pragma once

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

private:
    friend class CMutexLock;
    std::mutex m_mtx;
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
