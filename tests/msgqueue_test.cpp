/*
 * Checks a queue that hands records from producer threads to one consumer, and the rule for how
 * long a waiting consumer spins before it sleeps. The first cases cover order, copies and the
 * empty queue; the plan cases feed made-up wait times to the spin rule without a queue. The
 * waiting cases join the two: a consumer sits in WaitMsg while Peer shows how many sleep and how
 * often a spin looked. Where threads race, dwCode is the producer's number and dwValue its running
 * number, so a lost or swapped record shows up as a gap.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <thread>
#include <utility>
#include <vector>

#include "CSimpleMsgQueue.h"
#include "CSimpleMsgQueuePeer.h"
#include "port/thread_hooks.h"

namespace {

// A default-made record is recognisable, as the manager's is.
struct Rec {
    // Not zero, so a default record differs from cleared memory, and none of the codes 1 to 4 that
    // the tests push can be taken for it.
    DWORD dwCode = 7;
    DWORD dwValue = 0;
};

bool operator==(const Rec& a, const Rec& b)
{
    return a.dwCode == b.dwCode && a.dwValue == b.dwValue;
}

// Lets a failed comparison show both fields instead of the raw bytes of the record.
void PrintTo(const Rec& r, std::ostream* os)
{
    *os << "{" << r.dwCode << ", " << r.dwValue << "}";
}

class CRecQueue : public CSimpleMsgQueue<Rec> {};

TEST(MsgQueue, RecordsLeaveInOrderAsCopies)
{
    CRecQueue q;
    EXPECT_TRUE(q.IsEmpty());

    Rec a{1, 10};
    q.PushMsg(a);
    a.dwValue = 99;  // the queue keeps what was pushed
    q.PushMsg(Rec{2, 20});
    q.PushMsg(Rec{3, 30});
    EXPECT_FALSE(q.IsEmpty());

    const Rec first = q.PopMsg();
    q.PushMsg(Rec{4, 40});  // later pushes leave a taken record alone
    // The extra parentheses are needed: the preprocessor would otherwise take the comma inside the
    // braces as the start of another macro argument.
    EXPECT_EQ(first, (Rec{1, 10}));
    EXPECT_EQ(q.PopMsg(), (Rec{2, 20}));
    EXPECT_EQ(q.PopMsg(), (Rec{3, 30}));
    EXPECT_EQ(q.PopMsg(), (Rec{4, 40}));
    EXPECT_TRUE(q.IsEmpty());
}

TEST(MsgQueue, PeekLeavesTheFrontInPlace)
{
    CRecQueue q;
    q.PushMsg(Rec{1, 10});
    q.PushMsg(Rec{2, 20});

    EXPECT_EQ(q.PeekMsg(), (Rec{1, 10}));
    // Asked twice, since a peek that removed the record would still give the right answer the
    // first time.
    EXPECT_EQ(q.PeekMsg(), (Rec{1, 10}));
    EXPECT_EQ(q.PopMsg(), (Rec{1, 10}));
    EXPECT_EQ(q.PeekMsg(), (Rec{2, 20}));
    EXPECT_EQ(q.PopMsg(), (Rec{2, 20}));
    EXPECT_TRUE(q.IsEmpty());
}

TEST(MsgQueue, EmptyQueueYieldsDefaultRecordAndStaysUsable)
{
    CRecQueue q;
    // A default record is all that an empty queue gives back, so a caller who may have pushed one
    // has to ask IsEmpty to tell the two apart.
    EXPECT_EQ(q.PopMsg(), Rec{});
    EXPECT_EQ(q.PeekMsg(), Rec{});
    EXPECT_TRUE(q.IsEmpty());

    q.PushMsg(Rec{1, 10});
    EXPECT_EQ(q.PopMsg(), (Rec{1, 10}));
    EXPECT_EQ(q.PopMsg(), Rec{});
    EXPECT_TRUE(q.IsEmpty());
}

TEST(MsgQueue, TwoProducersOneConsumerLoseNothingAndKeepEachOrder)
{
    constexpr DWORD kPerProducer = 20000;
    CRecQueue q;

    auto produce = [&q](DWORD dwProducer) {
        for (DWORD i = 0; i < kPerProducer; ++i) {
            q.PushMsg(Rec{dwProducer, i});
        }
    };
    std::thread t1(produce, 1);
    std::thread t2(produce, 2);

    // Next expected sequence number of each producer.
    std::vector<DWORD> vecNext(3, 0);
    DWORD dwTaken = 0;
    bool bInOrder = true;
    while (dwTaken < 2 * kPerProducer) {
        // Asking first and popping afterwards is sound only because this thread is the sole
        // consumer: nobody else can take the record in between.
        if (q.IsEmpty()) {
            std::this_thread::yield();
            continue;
        }
        const Rec r = q.PopMsg();
        if (r.dwCode != 1 && r.dwCode != 2) {
            ADD_FAILURE() << "record from nowhere: " << r.dwCode;
            // Stops before the code is used as an index, as vecNext has room for codes 0 to 2
            // only.
            break;
        }
        bInOrder = bInOrder && r.dwValue == vecNext[r.dwCode];
        // Follows the record just taken, so a gap in the middle would leave the final numbers
        // right; bInOrder is what remembers it.
        vecNext[r.dwCode] = r.dwValue + 1;
        ++dwTaken;
    }
    // Returns after an early break too, since each producer pushes a fixed number and never waits
    // for the consumer.
    t1.join();
    t2.join();

    EXPECT_TRUE(bInOrder);
    EXPECT_EQ(vecNext[1], kPerProducer);
    EXPECT_EQ(vecNext[2], kPerProducer);
    // All 40000 records have been taken by now, so anything left would be a duplicate.
    EXPECT_TRUE(q.IsEmpty());
}

// ------------------------------------------------------------------ spin plan

port::CWaitSpinPlan PlanAfter(std::initializer_list<std::pair<unsigned, DWORD>> waits)
{
    // Notes the waits oldest first, and the order matters because newer ones push out older ones.
    // {{14, 100}, {2, 10000}} stands for fourteen waits of 100 microseconds followed by two of
    // 10000.
    port::CWaitSpinPlan plan;
    for (const auto& [uCount, dwUs] : waits) {
        for (unsigned i = 0; i < uCount; ++i) {
            plan.NoteWait(dwUs);
        }
    }
    return plan;
}

TEST(WaitSpinPlan, SpinsAsLongAsMostRecentWaitsLastedOrNotAtAll)
{
    constexpr DWORD kMax = port::SpinTuning::kMaxSpinUs;
    EXPECT_EQ(port::CWaitSpinPlan().SpinUs(), port::SpinTuning::kFirstSpinUs);
    EXPECT_EQ(PlanAfter({{3, 5000000}}).SpinUs(), port::SpinTuning::kFirstSpinUs) << "too few waits to judge";

    struct Case {
        const char* pszWhat;
        port::CWaitSpinPlan plan;
        DWORD dwCoverUs;  // 0: sleeps at once
    };
    // Half the waits being short is enough: eight of sixteen at 100 still give a spin that covers
    // 100, while seven of sixteen give none. Waits exactly as long as the bound already count as
    // too long to spin for.
    const Case cases[] = {
        {"loopback exchanges", PlanAfter({{16, 130}}), 130},
        {"far off", PlanAfter({{16, 5000000}}), 0},
        {"a few slow ones", PlanAfter({{14, 100}, {2, 10000}}), 100},
        {"half slow", PlanAfter({{8, 10000}, {8, 100}}), 100},
        {"mostly slow", PlanAfter({{9, 10000}, {7, 100}}), 0},
        {"just past the bound", PlanAfter({{16, kMax}}), 0},
        {"old waits forgotten", PlanAfter({{16, 5000000}, {16, 130}}), 130},
        {"quick ones forgotten", PlanAfter({{16, 130}, {16, 5000000}}), 0},
    };
    for (const Case& c : cases) {
        // Sleeping at once is an exact zero. A spin is only held between the wait it has to cover
        // and the bound, which leaves its margin open.
        if (c.dwCoverUs == 0) {
            EXPECT_EQ(c.plan.SpinUs(), 0u) << c.pszWhat;
        } else {
            EXPECT_GE(c.plan.SpinUs(), c.dwCoverUs) << c.pszWhat;
            EXPECT_LE(c.plan.SpinUs(), kMax) << c.pszWhat;
        }
    }
}

TEST(WaitSpinPlan, NeverSpinsPastItsBoundAndCoversWhatItSpinsFor)
{
    // Goes well past the bound, so both outcomes are met: lengths worth a spin and lengths that
    // give none.
    for (DWORD dwUs = 0; dwUs <= 4 * port::SpinTuning::kMaxSpinUs; dwUs += 7) {
        const port::CWaitSpinPlan plan = PlanAfter({{port::SpinTuning::kSamples, dwUs}});
        EXPECT_LE(plan.SpinUs(), port::SpinTuning::kMaxSpinUs) << dwUs;
        if (plan.SpinUs() != 0) {
            EXPECT_GE(plan.SpinUs(), dwUs) << "a spin that ends before the usual wait misses every time";
        }
    }
}

// ------------------------------------------------------------------ waiting

using namespace std::chrono_literals;
using Peer = CSimpleMsgQueuePeer<Rec>;

// Long enough never to run out on a loaded machine. A wait that does run out
// is a lost wake-up, even when it finds the record then.
constexpr DWORD kNoLostWakeMs = 10000;
// A spin that any machine finishes with many yields.
constexpr DWORD kLongSpinUs = 400;

// True when the wait ended because a record came, before its time-out.
bool WokenByRecord(CRecQueue& q, DWORD dwSpinUs)
{
    const auto start = std::chrono::steady_clock::now();
    const BOOL bArrived = q.WaitMsg(kNoLostWakeMs, dwSpinUs);
    return bArrived && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kNoLostWakeMs);
}

// Pushes one record as soon as the consumer is asleep, not still looking.
std::thread PushOnceAsleep(CRecQueue& q, Rec rec)
{
    // The record is copied into the thread, but the queue is held by reference, so the caller has
    // to join before the queue goes away.
    return std::thread([&q, rec] {
        // Ends only once a consumer sleeps, so the caller must go on to wait on an empty queue;
        // otherwise the join would never return.
        while (Peer(q).Sleepers() == 0) {
            std::this_thread::yield();
        }
        q.PushMsg(rec);
    });
}

// Whether spinning pays is judged for the whole process: every case starts
// on a quiet machine.
class MsgQueueWait : public ::testing::Test {
protected:
    // Reset on both sides, so a case neither starts with what others noted nor leaves its own
    // rounds behind.
    void SetUp() override { port::ResetSpinGaugeForTest(); }
    void TearDown() override { port::ResetSpinGaugeForTest(); }
};

TEST_F(MsgQueueWait, ReturnsAtOnceWhenARecordIsThereAndLeavesItQueued)
{
    CRecQueue q;
    EXPECT_FALSE(q.WaitMsg(0));
    q.PushMsg(Rec{1, 10});
    EXPECT_TRUE(q.WaitMsg(0));
    EXPECT_TRUE(q.WaitMsg(INFINITE));
    EXPECT_EQ(q.PopMsg(), (Rec{1, 10}));
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_FALSE(q.WaitMsg(0, 0));
    // Neither a record already there nor a time-out of zero gives a reason to spin, so none of the
    // waits above may have looked.
    EXPECT_EQ(Peer(q).SpinLooks(), 0u);
}

TEST_F(MsgQueueWait, RunsOutWhenNothingArrives)
{
    CRecQueue q;
    // The three ways to wait: no spin, a fixed spin, and the length the queue has learned.
    for (const DWORD dwSpinUs : {DWORD{0}, kLongSpinUs, CRecQueue::kLearnedSpin}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(q.WaitMsg(50, dwSpinUs));
        // Time spent spinning counts towards the time-out, but must not end the wait early. There
        // is no upper limit, as a loaded machine may wake late.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
        // A sleeper left in the count would make PushOnceAsleep push before the next consumer is
        // really asleep.
        EXPECT_EQ(Peer(q).Sleepers(), 0u);
    }
}

TEST_F(MsgQueueWait, PushFromAnotherThreadWakesTheSleepingConsumer)
{
    CRecQueue q;
    for (const DWORD dwSpinUs : {DWORD{0}, kLongSpinUs, CRecQueue::kLearnedSpin}) {
        // The spin length doubles as the record's value, so each round expects a record of its
        // own.
        std::thread producer = PushOnceAsleep(q, Rec{1, dwSpinUs});
        const bool bWoken = WokenByRecord(q, dwSpinUs);
        producer.join();
        EXPECT_TRUE(bWoken) << "spin " << dwSpinUs;
        EXPECT_EQ(q.PopMsg(), (Rec{1, dwSpinUs}));
        EXPECT_EQ(Peer(q).Sleepers(), 0u);
    }
}

TEST_F(MsgQueueWait, ToldNothingIsDueItSleepsWithoutSpinning)
{
    CRecQueue q;
    EXPECT_FALSE(q.WaitMsg(20, 0));
    std::thread producer = PushOnceAsleep(q, Rec{1, 10});
    EXPECT_TRUE(WokenByRecord(q, 0));
    producer.join();
    EXPECT_EQ(Peer(q).SpinLooks(), 0u);

    // The same queue told to spin does look first.
    EXPECT_EQ(q.PopMsg(), (Rec{1, 10}));
    EXPECT_FALSE(q.WaitMsg(20, kLongSpinUs));
    EXPECT_GT(Peer(q).SpinLooks(), 0u);
}

TEST_F(MsgQueueWait, LearnsToSleepAtOnceWhenRecordsComeLate)
{
    CRecQueue q;
    EXPECT_EQ(Peer(q).PlannedSpinUs(), port::SpinTuning::kFirstSpinUs);
    // Waits that last milliseconds: records are far off.
    for (unsigned i = 0; i < port::SpinTuning::kMinSamples; ++i) {
        // Uses the default spin, which is the learned one, so each wait of 5 milliseconds is noted
        // in the plan.
        EXPECT_FALSE(q.WaitMsg(5));
    }
    EXPECT_EQ(Peer(q).PlannedSpinUs(), 0u);
    // The counter runs on over the queue's life, so the last wait is judged by whether it moved
    // from here.
    const unsigned uLooks = Peer(q).SpinLooks();
    std::thread producer = PushOnceAsleep(q, Rec{1, 10});
    EXPECT_TRUE(WokenByRecord(q, CRecQueue::kLearnedSpin));
    producer.join();
    EXPECT_EQ(Peer(q).SpinLooks(), uLooks);
}

TEST_F(MsgQueueWait, OnABusyMachineItStopsSpinning)
{
    CRecQueue q;
    // Well past the point where spinning stops, so that a good probe round
    // does not bring it back.
    for (int i = 0; i < 200; ++i) {
        port::NoteSpinRoundForTest(true);
    }
    // An ASSERT, because the waits below prove nothing while spinning is still allowed.
    ASSERT_EQ(port::SpinQuarters(), 0u);
    // A spin length given by the caller yields to the busy machine just as the learned one does.
    EXPECT_FALSE(q.WaitMsg(20, kLongSpinUs));
    EXPECT_FALSE(q.WaitMsg(20, CRecQueue::kLearnedSpin));
    EXPECT_EQ(Peer(q).SpinLooks(), 0u);
}

// Producers push in small bursts so that the consumer keeps falling asleep
// between them; every push races with the consumer going to sleep.
TEST_F(MsgQueueWait, ManyProducersRacingASleepingConsumerLoseNoWakeUp)
{
    constexpr DWORD kProducers = 4;
    constexpr DWORD kPerProducer = 5000;
    CRecQueue q;

    std::vector<std::thread> vecProducers;
    for (DWORD p = 1; p <= kProducers; ++p) {
        vecProducers.emplace_back([&q, p] {
            for (DWORD i = 0; i < kPerProducer; ++i) {
                q.PushMsg(Rec{p, i});
                // Yields after records 0, 3, 6 and so on, which cuts the pushes into bursts of
                // three.
                if (i % 3 == 0) {
                    std::this_thread::yield();
                }
            }
        });
    }

    // Producers are numbered from 1, so entry 0 stays unused.
    std::vector<DWORD> vecNext(kProducers + 1, 0);
    DWORD dwTaken = 0;
    bool bInOrder = true;
    bool bLostWake = false;
    while (dwTaken < kProducers * kPerProducer) {
        // Straight to sleep, spinning first, and as learned, in turn.
        if (!WokenByRecord(q, dwTaken % 3 == 0 ? 0 : dwTaken % 3 == 1 ? kLongSpinUs : CRecQueue::kLearnedSpin)) {
            bLostWake = true;
            break;
        }
        const Rec r = q.PopMsg();
        if (r.dwCode < 1 || r.dwCode > kProducers) {
            ADD_FAILURE() << "record from nowhere: " << r.dwCode;
            break;
        }
        bInOrder = bInOrder && r.dwValue == vecNext[r.dwCode];
        vecNext[r.dwCode] = r.dwValue + 1;
        ++dwTaken;
    }
    // Also needed after an early break: destroying a thread that was not joined ends the whole
    // process.
    for (std::thread& t : vecProducers) {
        t.join();
    }

    EXPECT_FALSE(bLostWake) << "waited in vain after " << dwTaken << " records";
    EXPECT_TRUE(bInOrder);
    for (DWORD p = 1; p <= kProducers; ++p) {
        EXPECT_EQ(vecNext[p], kPerProducer) << "producer " << p;
    }
    EXPECT_TRUE(q.IsEmpty());
    // A wake-up left over from the race must not pass for a record once the queue is empty.
    EXPECT_FALSE(q.WaitMsg(0));
}

}  // namespace
