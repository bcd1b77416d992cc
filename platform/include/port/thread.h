// Worker thread start, as the C run-time's _beginthreadex: the thread runs
// detached, its id is returned through pThreadId. Also what the layer's
// waiting threads share: the process-wide judgement of whether spinning while
// waiting pays.
#pragma once

#include <chrono>

#include "port/annotated_mutex.h"
#include "port/types.h"

#ifdef _WIN32
#include <process.h>
#else
using THREAD_START = unsigned(WINAPI*)(void* arg);

// Returns a nonzero handle-like value, or 0 when no thread could be started
// (errno-style failure, GetLastError set). The value needs no closing; passing
// it to CloseHandle is harmless.
UINT_PTR _beginthreadex(void* security, unsigned stackSize, THREAD_START start, void* arg, unsigned initFlag,
                        unsigned* pThreadId);
#endif

namespace port {
// Number of threads started by _beginthreadex that have not yet returned.
unsigned LiveWorkerThreads();
// Waits until every started worker thread has returned, or the time runs out.
bool WaitForWorkerThreads(DWORD timeoutMs);

// Where the system's _beginthreadex counts nothing, a worker counts from its
// start record: the starter makes it before the thread starts, the worker
// frees it on its way out, and the wait above sees the worker through.
class CWorkerTicket {
public:
#ifdef _WIN32
    CWorkerTicket();
    ~CWorkerTicket();
#else
    CWorkerTicket() {}  // this layer's _beginthreadex counts its workers
#endif
    CWorkerTicket(const CWorkerTicket&) = delete;
    CWorkerTicket& operator=(const CWorkerTicket&) = delete;
};

// Whether a thread that waits for another should spin before it sleeps.
//
// A spin pays on a machine with a processor to spare: the thread it waits for
// runs elsewhere, and waking from a sleep costs more than looking. When other
// threads want every processor, the spinner takes time from them, the thread
// it waits for among them. Two things tell: a yield that comes back late (some
// other thread ran in between for a while) and a spin that runs out. One such
// round proves little (a page fault, the host taking the processor once), so
// the judgement is the share of bad rounds among the recent rounds of every
// spinning thread of the process: spinning is cut by half and then stopped
// only when that share stays high over dozens of rounds.
//
// A spinning wait makes one CSpinRound, calls Yield between looks and End
// when it stops looking. With spinning stopped, a wait still makes a one-yield
// round now and then (SpinProbeDue) so that the judgement sees the machine
// quieten.
class CSpinRound {
public:
    // A yield that takes longer than this gave the processor to a thread that
    // computes for its whole time slice. The threads of this process hand
    // over in tens of microseconds, and the host of a virtual machine takes
    // the processor away now and then for some hundreds: with 250 us, a
    // sixth of the rounds were late on this 2-core VM while other programs
    // compiled, enough to stop spinning where it still paid; with 1 ms, one
    // in thirty, against one in two with two computing threads in the process.
    static constexpr std::chrono::milliseconds kLateYield{1};

    CSpinRound() = default;
    CSpinRound(const CSpinRound&) = delete;
    CSpinRound& operator=(const CSpinRound&) = delete;

    // Gives the processor to another ready thread once.
    void Yield();
    // bMissed: the spin ran out before what it waited for came.
    void End(bool bMissed);

private:
    bool m_bLate = false;
};

// Quarters of its planned spin that a waiting thread should spend: 4 on a
// machine with processors to spare, 2 after some bad rounds, 0 when spinning
// does not pay.
unsigned SpinQuarters();
// True at most once per probe interval (20 ms), for a wait
// that does not spin to make a one-yield round.
bool SpinProbeDue();
}  // namespace port
