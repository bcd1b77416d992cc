// The scoped lock by which the code holds a critical section, the same over
// the real critical sections and over the layer's own. Included by port/sync.h
// once the critical section calls are declared; include that instead.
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
