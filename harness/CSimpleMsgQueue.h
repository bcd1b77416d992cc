// Locked first-in, first-out queue of small records: any thread appends, one
// consumer thread takes them off. Used as a base class.
#pragma once

#include <deque>

#include "port/sync.h"

template <typename T>
class CSimpleMsgQueue {
public:
    CSimpleMsgQueue() { InitializeCriticalSection(&m_cs); }

    virtual ~CSimpleMsgQueue() { DeleteCriticalSection(&m_cs); }

    CSimpleMsgQueue(const CSimpleMsgQueue&) = delete;
    CSimpleMsgQueue& operator=(const CSimpleMsgQueue&) = delete;

    void PushMsg(T msg)
    {
        Lock lock(m_cs);  // released even when the container cannot grow
        m_queMSG.push_back(msg);
    }

    // An empty queue yields a default-made record and stays as it is.
    T PopMsg()
    {
        Lock lock(m_cs);
        T msg{};
        if (!m_queMSG.empty()) {
            msg = m_queMSG.front();
            m_queMSG.pop_front();
        }
        return msg;
    }

    T PeekMsg()
    {
        Lock lock(m_cs);
        return m_queMSG.empty() ? T{} : m_queMSG.front();
    }

    BOOL IsEmpty()
    {
        Lock lock(m_cs);
        return m_queMSG.empty() ? TRUE : FALSE;
    }

private:
    class Lock {
    public:
        explicit Lock(CRITICAL_SECTION& cs) : m_rcs(cs) { EnterCriticalSection(&m_rcs); }
        ~Lock() { LeaveCriticalSection(&m_rcs); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        CRITICAL_SECTION& m_rcs;
    };

    std::deque<T> m_queMSG;
    CRITICAL_SECTION m_cs;
};
