#include "CTestCaseMgr.h"

#include "port/crt.h"
#include "port/message.h"
#include "port/msgbox.h"

namespace {
void Warn(LPCWSTR pszText, LPCWSTR pszCaption)
{
    MessageBoxW(nullptr, pszText, pszCaption, MB_OK);
}
}  // namespace

CTestCaseMgr::CTestCaseMgr() : m_pCurTestCase(nullptr), m_dwCheckedCount(0), m_dwFailedCount(0)
{
    PostMsg(TCMC_PICK_TESTCASE, 0);
}

CTestCaseMgr::~CTestCaseMgr()
{
    if (!m_queTestCases.empty()) {
        Warn(L"m_queTestCases is not empty", L"warning:destroy");
    }
    if (!IsEmpty()) {
        Warn(L"m_queMSG is not empty", L"warning:destroy");
    }
    // Test cases that never ran are still ours; their destructors never call
    // back, so deleting them here is safe.
    for (ITestCase* pTestCase : m_queTestCases) {
        delete pTestCase;
    }
    m_queTestCases.clear();
    delete m_pCurTestCase;
    m_pCurTestCase = nullptr;
}

void CTestCaseMgr::AddTestCase(ITestCase* pTestCase)
{
    if (pTestCase == nullptr) {
        Warn(L"pTestCase is not NULL", L"warning:addtestcase");
        return;
    }
    pTestCase->SetCallBack(this);
    m_queTestCases.push_back(pTestCase);
}

void CTestCaseMgr::BeginLoop()
{
    if (IsEmpty()) {
        Warn(L"m_queMSG is empty", L"warning:beginloop");
        return;
    }

    while (!IsEmpty()) {
        // The loop is the queue's only consumer: the message removed below is
        // the one read here.
        const TCMC_MSG msg = PeekMsg();

        // A message that needs a current test case when there is none can only
        // come from a test case that reported its end more than once; acting on
        // it would touch a deleted object, so it is dropped.
        const bool bNeedsTestCase = msg.nMsg == TCMC_INIT_TESTCASE || msg.nMsg == TCMC_RUN_TESTCASE ||
                                    msg.nMsg == TCMC_CHECK_TESTCASE;
        if (bNeedsTestCase && m_pCurTestCase == nullptr) {
            PopMsg();
            continue;
        }

        switch (msg.nMsg) {
        case TCMC_PICK_TESTCASE:
            m_pCurTestCase = PickTestCase();
            PopMsg();
            // Nothing to pick: the loop runs dry as after the last test case.
            if (m_pCurTestCase != nullptr) {
                PostMsg(TCMC_INIT_TESTCASE, 0);
            }
            break;
        case TCMC_INIT_TESTCASE:
            m_pCurTestCase->Init();
            PopMsg();
            PostMsg(TCMC_RUN_TESTCASE, 0);
            break;
        case TCMC_RUN_TESTCASE:
            PopMsg();
            // Queued before Run, so that an end reported inside Run lands
            // behind it and the wait pumps nothing.
            PostMsg(TCMC_WAIT_TESTCASE, TCMC_TESTCASE_FINISHED);
            m_pCurTestCase->Run();
            break;
        case TCMC_WAIT_TESTCASE:
            PopMsg();
            WaitForMessage();
            break;
        case TCMC_TESTCASE_FINISHED:
            PopMsg();
            PostMsg(TCMC_CHECK_TESTCASE, 0);
            break;
        case TCMC_CHECK_TESTCASE: {
            const BOOL bPassed = m_pCurTestCase->Check();
            ++m_dwCheckedCount;
            if (bPassed) {
                crt::wprintf(L"testcase OK\n");
            } else {
                ++m_dwFailedCount;
                crt::wprintf(L"testcase Failed\n");
            }
            PopMsg();
            delete m_pCurTestCase;
            m_pCurTestCase = nullptr;
            PostMsg(m_queTestCases.empty() ? TCMC_ALL_FINISHED : TCMC_PICK_TESTCASE, 0);
            break;
        }
        case TCMC_ALL_FINISHED:
            PopMsg();
            break;
        case TCMC_WARNING:
            PopMsg();
            Warn(L"收到一个 warning 消息,绝对是有问题了,请速DEBUG.", L"");
            break;
        default:
            // Unknown codes are dropped, so that they cannot stall the loop.
            PopMsg();
            break;
        }
    }
}

void CTestCaseMgr::WaitForMessage()
{
    // The thread's messages carry the timer ticks that let a running test case
    // finish; the queue is looked at again after each one. A quit message
    // dispatches nothing and does not end the wait.
    while (IsEmpty()) {
        MSG msg{};
        const BOOL bResult = GetMessageW(&msg, nullptr, 0, 0);
        if (bResult != 0 && bResult != -1) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

void CTestCaseMgr::OnTestCaseFinished()
{
    PostMsg(TCMC_TESTCASE_FINISHED, 0);
}

DWORD CTestCaseMgr::GetCheckedCount() const
{
    return m_dwCheckedCount;
}

DWORD CTestCaseMgr::GetFailedCount() const
{
    return m_dwFailedCount;
}

ITestCase* CTestCaseMgr::PickTestCase()
{
    if (m_queTestCases.empty()) {
        Warn(L"m_queTestCases is empty", L"warning:picktestcase");
        return nullptr;
    }
    ITestCase* pTestCase = m_queTestCases.front();
    m_queTestCases.pop_front();
    return pTestCase;
}

void CTestCaseMgr::PostMsg(UINT nMsg, DWORD dwParam)
{
    PushMsg(TCMC_MSG{nMsg, dwParam});
}
