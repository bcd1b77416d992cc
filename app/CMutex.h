// A std::mutex that clang's lock analysis knows about: libstdc++'s own
// carries no annotations, so members guarded by one would go unchecked.
#pragma once

#include <mutex>

#include "port/thread_annotations.h"

namespace shdapp {

class SHD_CAPABILITY("mutex") CMutex {
public:
    void Lock() SHD_ACQUIRE() { m_mtx.lock(); }
    void Unlock() SHD_RELEASE() { m_mtx.unlock(); }

private:
    std::mutex m_mtx;
};

class SHD_SCOPED_CAPABILITY CMutexLock {
public:
    explicit CMutexLock(CMutex& mtx) SHD_ACQUIRE(mtx) : m_mtx(mtx) { m_mtx.Lock(); }
    ~CMutexLock() SHD_RELEASE() { m_mtx.Unlock(); }
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;

private:
    CMutex& m_mtx;
};

}  // namespace shdapp
