// Runs a list of test cases strictly one after another, driven by small
// messages that it posts into its own queue: pick, Init, Run, wait (pumping
// the thread's messages), Check, verdict, delete.
#pragma once

#include <deque>

#include "CSimpleMsgQueue.h"
#include "ITestCase.h"
#include "port/types.h"

enum : UINT {
    TCMC_PICK_TESTCASE = 0,
    TCMC_INIT_TESTCASE = 1,
    TCMC_RUN_TESTCASE = 2,
    TCMC_WAIT_TESTCASE = 3,
    TCMC_TESTCASE_FINISHED = 4,
    TCMC_CHECK_TESTCASE = 5,
    TCMC_ALL_FINISHED = 6,
    TCMC_WARNING = 7,
};

struct TCMC_MSG {
    UINT nMsg = TCMC_WARNING;  // a record nobody filled in is a warning
    DWORD dwParam = 0;         // TCMC_TESTCASE_FINISHED in a wait message; unused by the loop
};

class CTestCaseMgr : public ITestCaseCallBack, public CSimpleMsgQueue<TCMC_MSG> {
public:
    // Posts the first pick, so that BeginLoop starts with the first test case.
    CTestCaseMgr();
    // Warns about test cases or messages left over, then deletes the test
    // cases that never ran: the manager owns them.
    ~CTestCaseMgr() override;

    CTestCaseMgr(const CTestCaseMgr&) = delete;
    CTestCaseMgr& operator=(const CTestCaseMgr&) = delete;

    // Takes ownership; a null test case is refused with a warning.
    void AddTestCase(ITestCase* pTestCase);
    // Runs every test case to its verdict and returns when the queue is empty.
    // Must run on the thread whose messages carry the test cases' timers.
    void BeginLoop();

    void OnTestCaseFinished() override;

    // Verdicts printed so far, and how many of them were "testcase Failed":
    // the program's exit status comes from these.
    DWORD GetCheckedCount() const;
    DWORD GetFailedCount() const;

private:
    ITestCase* PickTestCase();
    void PostMsg(UINT nMsg, DWORD dwParam);
    // Blocks in the thread's message pump until the queue holds a message.
    void WaitForMessage();

    ITestCase* m_pCurTestCase;
    std::deque<ITestCase*> m_queTestCases;
    DWORD m_dwCheckedCount;
    DWORD m_dwFailedCount;
};
