#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "CSimpleMsgQueue.h"

namespace {

// A default-made record is recognisable, as the manager's is.
struct Rec {
    DWORD dwCode = 7;
    DWORD dwValue = 0;
};

bool operator==(const Rec& a, const Rec& b)
{
    return a.dwCode == b.dwCode && a.dwValue == b.dwValue;
}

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
    EXPECT_EQ(q.PeekMsg(), (Rec{1, 10}));
    EXPECT_EQ(q.PopMsg(), (Rec{1, 10}));
    EXPECT_EQ(q.PeekMsg(), (Rec{2, 20}));
    EXPECT_EQ(q.PopMsg(), (Rec{2, 20}));
    EXPECT_TRUE(q.IsEmpty());
}

TEST(MsgQueue, EmptyQueueYieldsDefaultRecordAndStaysUsable)
{
    CRecQueue q;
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
        if (q.IsEmpty()) {
            std::this_thread::yield();
            continue;
        }
        const Rec r = q.PopMsg();
        if (r.dwCode != 1 && r.dwCode != 2) {
            ADD_FAILURE() << "record from nowhere: " << r.dwCode;
            break;
        }
        bInOrder = bInOrder && r.dwValue == vecNext[r.dwCode];
        vecNext[r.dwCode] = r.dwValue + 1;
        ++dwTaken;
    }
    t1.join();
    t2.join();

    EXPECT_TRUE(bInOrder);
    EXPECT_EQ(vecNext[1], kPerProducer);
    EXPECT_EQ(vecNext[2], kPerProducer);
    EXPECT_TRUE(q.IsEmpty());
}

// ------------------------------------------------------------------ waiting

using namespace std::chrono_literals;

// Long enough never to run out on a loaded machine. A wait that does run out
// is a lost wake-up, even when it finds the record then.
constexpr DWORD kNoLostWakeMs = 10000;

// True when the wait ended because a record came, before its time-out.
bool WokenByRecord(CRecQueue& q, DWORD dwSpinUs)
{
    const auto start = std::chrono::steady_clock::now();
    const BOOL bArrived = q.WaitMsg(kNoLostWakeMs, dwSpinUs);
    return bArrived && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kNoLostWakeMs);
}

TEST(MsgQueueWait, ReturnsAtOnceWhenARecordIsThereAndLeavesItQueued)
{
    CRecQueue q;
    EXPECT_FALSE(q.WaitMsg(0));
    q.PushMsg(Rec{1, 10});
    EXPECT_TRUE(q.WaitMsg(0));
    EXPECT_TRUE(q.WaitMsg(INFINITE));
    EXPECT_EQ(q.PopMsg(), (Rec{1, 10}));
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_FALSE(q.WaitMsg(0, 0));
}

TEST(MsgQueueWait, RunsOutWhenNothingArrives)
{
    CRecQueue q;
    for (const DWORD dwSpinUs : {DWORD{0}, CRecQueue::kWaitSpinUs}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(q.WaitMsg(50, dwSpinUs));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
        EXPECT_EQ(q.SleepersForTest(), 0u);
    }
}

TEST(MsgQueueWait, PushFromAnotherThreadWakesTheSleepingConsumer)
{
    CRecQueue q;
    std::thread producer([&q] {
        // The push has to find the consumer asleep, not still looking.
        while (q.SleepersForTest() == 0) {
            std::this_thread::yield();
        }
        q.PushMsg(Rec{1, 10});
    });
    const bool bWoken = WokenByRecord(q, 0);
    producer.join();
    EXPECT_TRUE(bWoken);
    EXPECT_EQ(q.PopMsg(), (Rec{1, 10}));
    EXPECT_EQ(q.SleepersForTest(), 0u);
}

// Producers push in small bursts so that the consumer keeps falling asleep
// between them; every push races with the consumer going to sleep.
TEST(MsgQueueWait, ManyProducersRacingASleepingConsumerLoseNoWakeUp)
{
    constexpr DWORD kProducers = 4;
    constexpr DWORD kPerProducer = 5000;
    CRecQueue q;

    std::vector<std::thread> vecProducers;
    for (DWORD p = 1; p <= kProducers; ++p) {
        vecProducers.emplace_back([&q, p] {
            for (DWORD i = 0; i < kPerProducer; ++i) {
                q.PushMsg(Rec{p, i});
                if (i % 3 == 0) {
                    std::this_thread::yield();
                }
            }
        });
    }

    std::vector<DWORD> vecNext(kProducers + 1, 0);
    DWORD dwTaken = 0;
    bool bInOrder = true;
    bool bLostWake = false;
    while (dwTaken < kProducers * kPerProducer) {
        // Alternately straight to sleep and spinning first.
        if (!WokenByRecord(q, dwTaken % 2 == 0 ? 0 : CRecQueue::kWaitSpinUs)) {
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
    for (std::thread& t : vecProducers) {
        t.join();
    }

    EXPECT_FALSE(bLostWake) << "waited in vain after " << dwTaken << " records";
    EXPECT_TRUE(bInOrder);
    for (DWORD p = 1; p <= kProducers; ++p) {
        EXPECT_EQ(vecNext[p], kPerProducer) << "producer " << p;
    }
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_FALSE(q.WaitMsg(0));
}

}  // namespace
