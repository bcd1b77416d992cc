// Critical sections, interlocked counts, thread ids, tick count, sleep and the
// last-error code: the real ones, with the scoped lock the code holds them by.
#pragma once

#include "port/thread_annotations.h"
#include "port/types.h"

// Holds a critical section for one scope and leaves it on every way out,
// an exception from an allocation included.
class SHD_SCOPED_CAPABILITY CCritSecLock {
public:
    explicit CCritSecLock(CRITICAL_SECTION& cs) SHD_ACQUIRE(cs) : m_rcs(cs) { EnterCriticalSection(&m_rcs); }
    ~CCritSecLock() SHD_RELEASE() { LeaveCriticalSection(&m_rcs); }

    CCritSecLock(const CCritSecLock&) = delete;
    CCritSecLock& operator=(const CCritSecLock&) = delete;

private:
    CRITICAL_SECTION& m_rcs;
};
