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
        CCritSecLock lock(m_cs);  // released even when the container cannot grow
        m_queMSG.push_back(msg);
    }

    // An empty queue yields a default-made record and stays as it is.
    T PopMsg()
    {
        CCritSecLock lock(m_cs);
        T msg{};
        if (!m_queMSG.empty()) {
            msg = m_queMSG.front();
            m_queMSG.pop_front();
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

private:
    std::deque<T> m_queMSG;
    CRITICAL_SECTION m_cs;
};
