#include <gtest/gtest.h>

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

}  // namespace
