/*
 * Drives CTestCaseMgr with fake test cases and compares what happened, in order, with an expected
 * list. Each fake logs the calls made on it to a journal, and the journal merges in the lines
 * printed to the captured standard output, so calls and verdict lines share one timeline. The
 * fixture also records message boxes and empties the thread's message queue around each test. A
 * test adds its fakes, runs the loop and destroys the manager while the capture is on, and judges
 * the results after it has stopped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CTestCaseMgr.h"
#include "MessageBoxRecorder.h"
#include "MessagePump.h"
#include "TestSupport.h"
#include "port/message.h"
#include "port/msgbox.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

namespace {

using shdtest::CStdoutCapture;

// One timeline of what the test cases saw and what the manager printed, so
// that a test can state the order of calls and verdict lines together.
class CJournal {
public:
    // Output printed before the journal was made is not part of its timeline.
    explicit CJournal(CStdoutCapture& capture) : m_rCapture(capture), m_nSeen(capture.Text().size()) {}

    void Log(const std::string& strEvent)
    {
        // Lines printed since the last event go in first, so they stand before this one. That is
        // how "out:testcase OK" comes to precede "delete:A".
        SyncOutput();
        m_vecEvents.push_back(strEvent);
    }

    const std::vector<std::string>& Events()
    {
        // Takes in lines printed after the last logged event, which would otherwise be missing
        // from the end of the list.
        SyncOutput();
        return m_vecEvents;
    }

private:
    // Each printed line becomes an "out:" event at the point it appeared.
    void SyncOutput()
    {
        // Relies on the captured text only growing, also over a later start and stop, because
        // m_nSeen is an offset into all of it. After "testcase OK\n" the offset is 12; when
        // "testcase Failed\n" follows, the text is 28 long and only the part from 12 on is split
        // into lines. A line must be printed whole before the next sync, or its halves become two
        // events.
        const std::string strText = m_rCapture.Text();
        std::istringstream in(strText.substr(m_nSeen));
        m_nSeen = strText.size();
        for (std::string strLine; std::getline(in, strLine);) {
            m_vecEvents.push_back("out:" + strLine);
        }
    }

    CStdoutCapture& m_rCapture;
    std::vector<std::string> m_vecEvents;
    size_t m_nSeen;
};

// The moment at which a fake test case reports its end to the manager, relative to its own Run.
enum class EFinish {
    InRun,          // reports inside Run
    TwiceInRun,     // breaks the contract by reporting twice
    ByTimer,        // reports from a thread timer dispatched by the manager's pump
    QuitThenTimer,  // a quit message reaches the pump before the timer
};

class CFakeTestCase;
// The timer callback gets no pointer to its object, so the waiting test case is left here. There
// is one slot, so only one test case may be waiting for its timer at a time.
CFakeTestCase* g_pTimerOwner = nullptr;

// A test case with a fixed verdict that logs every call the manager makes on it. The manager
// deletes it, so it is made with new, and the journal must outlive it because the destructor still
// logs.
class CFakeTestCase : public ITestCase {
public:
    CFakeTestCase(CJournal& journal, std::string strName, BOOL bVerdict, EFinish eFinish = EFinish::InRun)
        : m_rJournal(journal), m_strName(std::move(strName)), m_bVerdict(bVerdict), m_eFinish(eFinish)
    {
    }
    ~CFakeTestCase() override { m_rJournal.Log("delete:" + m_strName); }

    void SetCallBack(ITestCaseCallBack* pCallBack) override
    {
        m_pCallBack = pCallBack;
        m_rJournal.Log("callback:" + m_strName);
    }
    void Init() override { m_rJournal.Log("init:" + m_strName); }
    BOOL Run() override
    {
        m_rJournal.Log("run:" + m_strName);
        switch (m_eFinish) {
        case EFinish::InRun:
            // Reports while Run is still on the stack. The object must survive this call, since
            // "returned:" is logged from its members afterwards.
            m_pCallBack->OnTestCaseFinished();
            break;
        case EFinish::TwiceInRun:
            m_pCallBack->OnTestCaseFinished();
            m_pCallBack->OnTestCaseFinished();
            break;
        case EFinish::QuitThenTimer:
            // Posted before the timer is set, so the pump meets the quit message while the test
            // case is still unfinished.
            PostQuitMessage(0);
            [[fallthrough]];
        case EFinish::ByTimer:
            g_pTimerOwner = this;
            // With no window the requested id 0 is not used; the returned id is the one to keep
            // for KillTimer. The callback runs only when this thread dispatches messages, so Run
            // has returned and m_uTimer is set by then.
            m_uTimer = SetTimer(nullptr, 0, 20, &CFakeTestCase::OnTimer);
            if (m_uTimer == 0) {
                m_rJournal.Log("settimer-failed:" + m_strName);
            }
            break;
        }
        m_rJournal.Log("returned:" + m_strName);
        return TRUE;
    }
    BOOL Check() override
    {
        m_rJournal.Log("check:" + m_strName);
        return m_bVerdict;
    }

    // Lets a test see which callback the manager handed over. Read it before the loop, which
    // deletes the object.
    ITestCaseCallBack* CallBack() const { return m_pCallBack; }

private:
    static void OnTimer(HWND, UINT, UINT_PTR, DWORD)
    {
        CFakeTestCase* pSelf = g_pTimerOwner;
        // Emptied before anything else, so a further tick finds no owner and returns without
        // touching a test case that may be gone.
        g_pTimerOwner = nullptr;
        if (pSelf == nullptr) {
            return;
        }
        // A timer set with SetTimer repeats until it is killed, and one report is wanted.
        KillTimer(nullptr, pSelf->m_uTimer);
        pSelf->m_rJournal.Log("timer:" + pSelf->m_strName);
        // Kept last: the manager may go on to delete the test case once it is told, so nothing
        // here uses pSelf afterwards.
        pSelf->m_pCallBack->OnTestCaseFinished();
    }

    CJournal& m_rJournal;
    std::string m_strName;
    BOOL m_bVerdict;
    EFinish m_eFinish;
    ITestCaseCallBack* m_pCallBack = nullptr;
    UINT_PTR m_uTimer = 0;
};

using BoxList = std::vector<std::pair<std::wstring, std::wstring>>;

class TestCaseMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The message queue belongs to the thread and outlives a test; a leftover from an earlier
        // one would be taken for the first waiting message here.
        shdtest::DrainPostedMessages();
        m_pBoxes = std::make_unique<shdtest::CMessageBoxRecorder>();
    }
    void TearDown() override
    {
        m_pBoxes.reset();
        // Some tests leave their own message waiting on purpose.
        shdtest::DrainPostedMessages();
    }

    // Posts a marker to this thread and returns the first message waiting:
    // the marker itself unless something was left in the thread's queue.
    static UINT FirstWaitingMessage()
    {
        // The marker also guarantees that GetMessageW has something to return, so an empty queue
        // does not block the test. If another message was ahead, the marker stays queued until
        // TearDown drains it.
        PostThreadMessageW(GetCurrentThreadId(), WM_USER + 2, 0, 0);
        MSG msg{};
        GetMessageW(&msg, nullptr, 0, 0);
        return msg.message;
    }

    // Must be declared before m_journal, whose constructor reads the text captured so far.
    CStdoutCapture m_capture;
    CJournal m_journal{m_capture};
    // Gives text first and caption second, the order used in the expected lists.
    BoxList Boxes() const
    {
        BoxList vecBoxes;
        for (auto& box : m_pBoxes->Boxes()) {
            vecBoxes.emplace_back(std::move(box.text), std::move(box.caption));
        }
        return vecBoxes;
    }

    std::unique_ptr<shdtest::CMessageBoxRecorder> m_pBoxes;
};

TEST_F(TestCaseMgrTest, RunsEachTestCaseToItsVerdictInOrder)
{
    ITestCaseCallBack* pGivenCallBack = nullptr;
    ITestCaseCallBack* pMgrCallBack = nullptr;
    DWORD dwChecked = 0;
    DWORD dwFailed = 0;
    bool bQueueEmpty = false;
    m_capture.Start();
    {
        CTestCaseMgr mgr;
        // The verdicts 1, 0, 2, 1 include a 2 to show that any nonzero value counts as passed, not
        // just TRUE. Four are checked and one, B, fails.
        auto* pA = new CFakeTestCase(m_journal, "A", 1);
        mgr.AddTestCase(pA);
        mgr.AddTestCase(new CFakeTestCase(m_journal, "B", 0));
        mgr.AddTestCase(new CFakeTestCase(m_journal, "C", 2));
        mgr.AddTestCase(new CFakeTestCase(m_journal, "D", 1));
        // Read now, because A no longer exists after the loop.
        pGivenCallBack = pA->CallBack();
        pMgrCallBack = &mgr;

        mgr.BeginLoop();

        // Results are copied out because the manager ends with this block, inside the capture, so
        // that what its destructor does is recorded too.
        bQueueEmpty = mgr.IsEmpty();
        dwChecked = mgr.GetCheckedCount();
        dwFailed = mgr.GetFailedCount();
    }
    // Checks come after this, since gtest prints failures to standard output and they would
    // otherwise land in the captured text.
    m_capture.Stop();

    EXPECT_EQ(pGivenCallBack, pMgrCallBack);
    EXPECT_TRUE(bQueueEmpty);
    EXPECT_EQ(dwChecked, 4u);
    EXPECT_EQ(dwFailed, 1u);

    EXPECT_THAT(m_journal.Events(),
                ElementsAre("callback:A", "callback:B", "callback:C", "callback:D",                         //
                            "init:A", "run:A", "returned:A", "check:A", "out:testcase OK", "delete:A",      //
                            "init:B", "run:B", "returned:B", "check:B", "out:testcase Failed", "delete:B",  //
                            "init:C", "run:C", "returned:C", "check:C", "out:testcase OK", "delete:C",      //
                            "init:D", "run:D", "returned:D", "check:D", "out:testcase OK", "delete:D"));
    EXPECT_EQ(m_capture.Text(), "testcase OK\ntestcase Failed\ntestcase OK\ntestcase OK\n");
    // A loop that ran every test case leaves nothing to warn about.
    EXPECT_THAT(Boxes(), IsEmpty());
}

// A test case that reports inside Run leaves nothing to wait for, so the loop must not take
// messages from the thread's queue.
TEST_F(TestCaseMgrTest, FinishInsideRunGoesOnWithoutPumping)
{
    PostThreadMessageW(GetCurrentThreadId(), WM_USER + 1, 0, 0);
    m_capture.Start();
    {
        CTestCaseMgr mgr;
        mgr.AddTestCase(new CFakeTestCase(m_journal, "A", 1));
        mgr.BeginLoop();
    }
    m_capture.Stop();
    EXPECT_EQ(m_capture.Text(), "testcase OK\n");
    // The message posted before the loop is still waiting: nothing was pumped.
    EXPECT_EQ(FirstWaitingMessage(), WM_USER + 1);
}

TEST_F(TestCaseMgrTest, WaitsInThePumpUntilATimerHandlerReportsTheEnd)
{
    // A quit message during the wait dispatches nothing and ends neither the
    // wait nor the loop.
    for (EFinish eFinish : {EFinish::ByTimer, EFinish::QuitThenTimer}) {
        SCOPED_TRACE(eFinish == EFinish::ByTimer ? "timer" : "quit, then timer");
        // A new journal for each round starts behind the output of the round before, and stands
        // outside the block so that it outlives the manager's test cases.
        CJournal journal(m_capture);
        DWORD dwChecked = 0;
        m_capture.Start();
        {
            CTestCaseMgr mgr;
            // Only A waits in the pump; B reports inside Run and shows that the loop goes on after
            // the wait. "returned:A" comes before "timer:A", so the report arrives from the pump
            // and not from Run.
            mgr.AddTestCase(new CFakeTestCase(journal, "A", 1, eFinish));
            mgr.AddTestCase(new CFakeTestCase(journal, "B", 0));
            mgr.BeginLoop();
            dwChecked = mgr.GetCheckedCount();
        }
        m_capture.Stop();
        EXPECT_EQ(dwChecked, 2u);
        EXPECT_THAT(journal.Events(),
                    ElementsAre("callback:A", "callback:B",  //
                                "init:A", "run:A", "returned:A", "timer:A", "check:A", "out:testcase OK",
                                "delete:A",  //
                                "init:B", "run:B", "returned:B", "check:B", "out:testcase Failed", "delete:B"));
        // The quit message was taken off the thread's queue during the wait.
        EXPECT_EQ(FirstWaitingMessage(), WM_USER + 2);
    }
    EXPECT_THAT(Boxes(), IsEmpty());
}

TEST_F(TestCaseMgrTest, WarningsAndOddMessages)
{
    const std::wstring strWarningText = L"收到一个 warning 消息,绝对是有问题了,请速DEBUG.";
    // The warning case below pushes a default-made message and counts on these values.
    EXPECT_EQ(TCMC_MSG{}.nMsg, TCMC_WARNING);
    EXPECT_EQ(TCMC_MSG{}.dwParam, 0u);

    // One row: what is done to a fresh manager, then the boxes and the output expected by the time
    // it has been destroyed.
    struct Case {
        const char* pszName;
        std::function<void(CTestCaseMgr&, CJournal&)> act;
        BoxList vecBoxes;
        std::string strOutput;
    };
    const std::vector<Case> vecCases = {
        {"null test case is refused, the list is unchanged",
         [](CTestCaseMgr& mgr, CJournal& journal) {
             mgr.AddTestCase(nullptr);
             mgr.AddTestCase(new CFakeTestCase(journal, "A", 1));
             mgr.BeginLoop();
         },
         {{L"pTestCase is not NULL", L"warning:addtestcase"}},
         "testcase OK\n"},
        {"second loop only warns",
         [](CTestCaseMgr& mgr, CJournal& journal) {
             mgr.AddTestCase(new CFakeTestCase(journal, "A", 1));
             mgr.BeginLoop();
             mgr.BeginLoop();
         },
         {{L"m_queMSG is empty", L"warning:beginloop"}},
         "testcase OK\n"},
        {"destroyed with two test cases and no loop",
         [](CTestCaseMgr& mgr, CJournal& journal) {
             // Nothing is pushed here, yet a non-empty message queue is expected at destruction:
             // the manager queues a message of its own before any loop runs.
             mgr.AddTestCase(new CFakeTestCase(journal, "A", 1));
             mgr.AddTestCase(new CFakeTestCase(journal, "B", 1));
         },
         {{L"m_queTestCases is not empty", L"warning:destroy"}, {L"m_queMSG is not empty", L"warning:destroy"}},
         ""},
        {"empty list ends the loop after the pick warning",
         [](CTestCaseMgr& mgr, CJournal&) { mgr.BeginLoop(); },
         {{L"m_queTestCases is empty", L"warning:picktestcase"}},
         ""},
        {"a warning message shows its box and the loop goes on",
         [](CTestCaseMgr& mgr, CJournal& journal) {
             mgr.AddTestCase(new CFakeTestCase(journal, "A", 1));
             mgr.PushMsg(TCMC_MSG{});
             mgr.BeginLoop();
         },
         {{strWarningText, L""}},
         "testcase OK\n"},
        {"unknown codes are dropped without a stall",
         [](CTestCaseMgr& mgr, CJournal& journal) {
             // The verdict line for this test case proves that the loop got past both unknown
             // codes, a small one and the largest 32-bit value.
             mgr.AddTestCase(new CFakeTestCase(journal, "A", 0));
             mgr.PushMsg(TCMC_MSG{8, 0});
             mgr.PushMsg(TCMC_MSG{0xFFFFFFFFu, 0});
             mgr.BeginLoop();
         },
         {},
         "testcase Failed\n"},
    };

    for (const Case& c : vecCases) {
        SCOPED_TRACE(c.pszName);
        // One recorder serves all rows, so the boxes of the row before must go.
        m_pBoxes->Clear();
        // The capture keeps the output of earlier rows; only what lies beyond this length belongs
        // to this one.
        const size_t nOutputBefore = m_capture.Text().size();
        CJournal journal(m_capture);
        m_capture.Start();
        {
            CTestCaseMgr mgr;
            c.act(mgr, journal);
        }
        m_capture.Stop();
        EXPECT_EQ(Boxes(), c.vecBoxes);
        EXPECT_EQ(m_capture.Text().substr(nOutputBefore), c.strOutput);
        // Every test case handed over is deleted exactly once, run or not.
        const auto& vecEvents = journal.Events();
        // A "callback:" event marks a test case the manager accepted. The refused null leaves
        // none, so that row counts one added and one deleted; the row without a loop counts two of
        // each.
        const auto nAdded = std::count_if(vecEvents.begin(), vecEvents.end(),
                                          [](const std::string& s) { return s.rfind("callback:", 0) == 0; });
        const auto nDeleted = std::count_if(vecEvents.begin(), vecEvents.end(),
                                            [](const std::string& s) { return s.rfind("delete:", 0) == 0; });
        EXPECT_EQ(nDeleted, nAdded);
    }
}

// A reports twice before its Run returns. The second report must cause no further check: A is
// checked and deleted once, B still gets its full run, and the counts stay at two checked and one
// failed.
TEST_F(TestCaseMgrTest, SecondReportOfOneRunDoesNotTouchTheDeletedTestCase)
{
    DWORD dwChecked = 0;
    DWORD dwFailed = 0;
    m_capture.Start();
    {
        CTestCaseMgr mgr;
        mgr.AddTestCase(new CFakeTestCase(m_journal, "A", 1, EFinish::TwiceInRun));
        mgr.AddTestCase(new CFakeTestCase(m_journal, "B", 0));
        mgr.BeginLoop();
        dwChecked = mgr.GetCheckedCount();
        dwFailed = mgr.GetFailedCount();
    }
    m_capture.Stop();
    EXPECT_EQ(dwChecked, 2u);
    EXPECT_EQ(dwFailed, 1u);
    EXPECT_THAT(m_journal.Events(),
                ElementsAre("callback:A", "callback:B",                                                 //
                            "init:A", "run:A", "returned:A", "check:A", "out:testcase OK", "delete:A",  //
                            "init:B", "run:B", "returned:B", "check:B", "out:testcase Failed", "delete:B"));
}

}  // namespace
