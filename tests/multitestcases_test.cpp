/*
 * Checks how a suite built on CMutliTestCases picks the one sub-test that belongs to its index,
 * and what it does when that sub-test is only partly registered or not at all. CRecordingSuite
 * fills the run and check maps in Init and logs every call into a vector owned by the test, while
 * CCountingCallBack counts the finish reports. The tests call Init before Run and Run before
 * Check, then compare return values, logged calls and reports. The last test hands suites to a
 * real CTestCaseMgr to show that its loop still ends.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CMutliTestCases.h"
#include "CTestCaseMgr.h"
#include "MessageBoxRecorder.h"
#include "port/msgbox.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Counts the reports instead of setting a flag, so that a sub-test reported twice also fails the
// comparison with 1.
struct CCountingCallBack : ITestCaseCallBack {
    void OnTestCaseFinished() override { ++nFinished; }
    int nFinished = 0;
};

// Which sub-tests a suite registers in Init.
enum class ERegister { Pairs0And1, Index3Twice, Nothing, CheckOnly };

// A suite whose sub-tests say which of them was called.
class CRecordingSuite : public CMutliTestCases<CRecordingSuite> {
public:
    // vecCalls is kept by reference and must outlive the suite, which is why the tests declare it
    // first.
    CRecordingSuite(DWORD dwIndex, ERegister eRegister, std::vector<std::string>& vecCalls)
        : CMutliTestCases<CRecordingSuite>(dwIndex), m_eRegister(eRegister), m_rvecCalls(vecCalls)
    {
    }

    void Init() override
    {
        switch (m_eRegister) {
        case ERegister::Pairs0And1:
            m_mapRunFunc[0] = &CRecordingSuite::Run0;
            m_mapCheckFunc[0] = &CRecordingSuite::Check0;
            m_mapRunFunc[1] = &CRecordingSuite::Run1;
            m_mapCheckFunc[1] = &CRecordingSuite::Check1;
            break;
        case ERegister::Index3Twice:
            // Both pairs go under key 3, so the second assignments replace Run0 and Check0.
            m_mapRunFunc[3] = &CRecordingSuite::Run0;
            m_mapCheckFunc[3] = &CRecordingSuite::Check0;
            m_mapRunFunc[3] = &CRecordingSuite::Run1;
            m_mapCheckFunc[3] = &CRecordingSuite::Check1;
            break;
        case ERegister::Nothing:
            break;
        case ERegister::CheckOnly:
            // Stored under the suite's own index, so the check function is found while the run
            // function is missing.
            m_mapCheckFunc[m_dwIndex] = &CRecordingSuite::Check1;
            break;
        }
    }

    // The registered functions are members of CRecordingSuite, so calling them takes a pointer of
    // this type and not of the base.
    CRecordingSuite* GetThis() override { return this; }

private:
    // 10 and 11 differ from each other and from FALSE, so the result of Run alone tells which
    // function was called, if any.
    BOOL Run0() { return Finish("run0", 10); }
    BOOL Run1() { return Finish("run1", 11); }
    BOOL Check0()
    {
        m_rvecCalls.push_back("check0");
        return 1;
    }
    BOOL Check1()
    {
        m_rvecCalls.push_back("check1");
        return 2;
    }

    // A registered run function reports its own end here; without a callback it just returns its
    // result.
    BOOL Finish(const char* pszName, BOOL bResult)
    {
        m_rvecCalls.push_back(pszName);
        if (m_pCallBack != nullptr) {
            m_pCallBack->OnTestCaseFinished();
        }
        return bResult;
    }

    ERegister m_eRegister;
    std::vector<std::string>& m_rvecCalls;
};

TEST(MultiTestCases, RunsAndChecksOnlyTheSubTestOfItsIndex)
{
    std::vector<std::string> vecCalls;
    CRecordingSuite suite(1, ERegister::Pairs0And1, vecCalls);
    CCountingCallBack callBack;
    suite.SetCallBack(&callBack);
    suite.Init();

    EXPECT_EQ(suite.Run(), 11);
    // Any nonzero verdict passes through unchanged.
    EXPECT_EQ(suite.Check(), 2);
    EXPECT_THAT(vecCalls, ElementsAre("run1", "check1"));
    EXPECT_EQ(callBack.nFinished, 1);
}

TEST(MultiTestCases, LastRegistrationOfAnIndexWins)
{
    std::vector<std::string> vecCalls;
    CRecordingSuite suite(3, ERegister::Index3Twice, vecCalls);
    suite.Init();

    suite.Run();
    EXPECT_EQ(suite.Check(), 2);
    EXPECT_THAT(vecCalls, ElementsAre("run1", "check1"));
}

// A registered check function is called even when the run function is
// missing (it prints its findings), but the verdict stays Failed.
TEST(MultiTestCases, SubTestWithoutRunFunctionEndsAtOnceAndFails)
{
    struct Case {
        const char* pszName;
        ERegister eRegister;
        DWORD dwIndex;
        std::vector<std::string> vecCalls;
        std::wstring strReason;  // what the Failed verdict says on standard error
    };
    const Case cases[] = {
        {"nothing registered", ERegister::Nothing, 0, {}, L"reason: sub-test 0 has no check function\n"},
        {"index not registered", ERegister::Pairs0And1, 2, {}, L"reason: sub-test 2 has no check function\n"},
        {"check without run",
         ERegister::CheckOnly,
         0,
         {"check1"},
         L"reason: sub-test 0 has no run function, so it never ran\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        std::vector<std::string> vecCalls;
        CRecordingSuite suite(c.dwIndex, c.eRegister, vecCalls);
        CCountingCallBack callBack;
        suite.SetCallBack(&callBack);
        suite.Init();

        EXPECT_EQ(suite.Run(), FALSE);
        EXPECT_EQ(callBack.nFinished, 1);
        std::wstring strErrors;
        // Set after Run, so strErrors holds only what Check writes to standard error.
        port::SetConsoleObserver([&](std::FILE* stream, const std::wstring& strText) {
            if (stream == stderr) {
                strErrors += strText;
            }
        });
        EXPECT_EQ(suite.Check(), FALSE);
        // The observer refers to strErrors, which dies with this pass of the loop, so it is
        // removed first.
        port::SetConsoleObserver({});
        EXPECT_EQ(vecCalls, c.vecCalls);
        EXPECT_EQ(strErrors, c.strReason);
    }
}

TEST(MultiTestCases, RunWithoutCallBackReportsToNobody)
{
    std::vector<std::string> vecCalls;
    CRecordingSuite registered(0, ERegister::Pairs0And1, vecCalls);
    registered.Init();
    EXPECT_EQ(registered.Run(), 10);

    // Shares vecCalls with the first suite: a lone "run0" at the end shows that this one called
    // nothing.
    CRecordingSuite unregistered(0, ERegister::Nothing, vecCalls);
    unregistered.Init();
    EXPECT_EQ(unregistered.Run(), FALSE);

    EXPECT_THAT(vecCalls, ElementsAre("run0"));
}

class MultiTestCasesInManager : public ::testing::Test {
protected:
    shdtest::CMessageBoxRecorder m_boxes;
};

TEST_F(MultiTestCasesInManager, ManagerDoesNotWaitForASubTestThatCannotRun)
{
    std::vector<std::string> vecCalls;
    DWORD dwChecked = 0;
    DWORD dwFailed = 0;
    {
        CTestCaseMgr mgr;
        // Index 5 has no functions, so it accounts for the one failure; index 0 passes because
        // Check0 returns 1.
        mgr.AddTestCase(new CRecordingSuite(5, ERegister::Pairs0And1, vecCalls));
        mgr.AddTestCase(new CRecordingSuite(0, ERegister::Pairs0And1, vecCalls));
        mgr.BeginLoop();  // would block in the pump for ever without the report from Run
        dwChecked = mgr.GetCheckedCount();
        dwFailed = mgr.GetFailedCount();
    }
    // Read after the manager is destroyed, so a box shown during its destruction would count too.
    const std::vector<std::wstring> vecBoxes = m_boxes.Texts();

    EXPECT_EQ(dwChecked, 2u);
    EXPECT_EQ(dwFailed, 1u);
    EXPECT_THAT(vecCalls, ElementsAre("run0", "check0"));
    EXPECT_THAT(vecBoxes, IsEmpty());
}

}  // namespace
