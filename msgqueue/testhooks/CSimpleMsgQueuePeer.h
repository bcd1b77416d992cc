// Test-only access to a queue's waiting consumer: only test targets see this
// folder (target msgqueue_testhooks).
#pragma once

#include "CSimpleMsgQueue.h"

template <typename T>
class CSimpleMsgQueuePeer {
public:
    explicit CSimpleMsgQueuePeer(CSimpleMsgQueue<T>& q) : m_rq(q) {}

    // Consumers asleep in WaitMsg right now.
    unsigned Sleepers() const { return m_rq.m_nSleepers.load(); }
    // Looks for a record made by spinning waits so far.
    unsigned SpinLooks() const { return m_rq.m_uSpinLooks; }
    // The spin that the next learned wait plans, before the machine's share.
    DWORD PlannedSpinUs() const { return m_rq.m_plan.SpinUs(); }

private:
    CSimpleMsgQueue<T>& m_rq;
};
