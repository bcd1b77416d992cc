#include "CRunMonitor.h"

#include <cstdlib>

#include "CommandLine.h"
#include "port/crt.h"
#include "port/msgbox.h"

namespace shdapp {

namespace {
double SecondsSince(std::chrono::steady_clock::time_point tpStart)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - tpStart).count();
}

// Straight to the stream: the console observer would wait for the lock that
// the caller holds.
void WriteRaw(std::FILE* stream, const std::wstring& strText)
{
    const std::string strBytes = crt::ToUtf8(strText);
    std::fwrite(strBytes.data(), 1, strBytes.size(), stream);
    std::fflush(stream);
}
}  // namespace

CRunMonitor::CRunMonitor(unsigned nTimeoutSeconds, std::string strReportPath)
    : m_timeout(nTimeoutSeconds), m_strReportPath(std::move(strReportPath))
{
    m_spGate->m_pMonitor = this;
    // A worker may hold a copy of an observer after it has been removed: the
    // gate, which the copy shares, tells it that the monitor is gone.
    port::SetConsoleObserver([spGate = m_spGate](std::FILE* stream, const std::wstring& strText) {
        std::lock_guard<std::mutex> lock(spGate->m_mtx);
        if (spGate->m_pMonitor != nullptr) {
            spGate->m_pMonitor->OnConsole(stream, strText);
        }
    });
    port::SetMessageBoxObserver([spGate = m_spGate](const std::wstring& strText, const std::wstring& strCaption) {
        std::lock_guard<std::mutex> lock(spGate->m_mtx);
        if (spGate->m_pMonitor != nullptr) {
            spGate->m_pMonitor->OnMessageBox(strText, strCaption);
        }
    });
    m_thWatchdog = std::thread([this] { Watch(); });
}

CRunMonitor::~CRunMonitor()
{
    port::SetConsoleObserver(nullptr);
    port::SetMessageBoxObserver(nullptr);
    {
        std::lock_guard<std::mutex> lock(m_spGate->m_mtx);
        m_spGate->m_pMonitor = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_bStop = true;
    }
    m_cv.notify_all();
    m_thWatchdog.join();
}

void CRunMonitor::Begin(const std::string& strSuite, const std::string& strName)
{
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        CTestCaseRecord record;
        record.strSuite = strSuite;
        record.strName = strName;
        record.nTimeoutSeconds = static_cast<unsigned>(m_timeout.count());
        m_vecRecords.push_back(std::move(record));
        m_bOpen = true;
        m_bJudged = false;
        m_tpStart = std::chrono::steady_clock::now();
        m_tpDeadline = m_tpStart + m_timeout;
    }
    m_cv.notify_all();
}

void CRunMonitor::Judged(bool bPassed)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    if (m_bOpen) {
        m_vecRecords.back().bPassed = bPassed;
        m_vecRecords.back().dSeconds = SecondsSince(m_tpStart);
        m_bJudged = true;
    }
}

void CRunMonitor::End()
{
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_bOpen = false;
    }
    m_cv.notify_all();
}

bool CRunMonitor::WriteReport()
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return WriteReportLocked();
}

bool CRunMonitor::WriteReportLocked()
{
    if (m_strReportPath.empty()) {
        return true;
    }
    std::string strError;
    if (!WriteJUnitReport(m_strReportPath, m_vecRecords, strError)) {
        WriteRaw(stderr, L"shd-harness: cannot write the report \"" + crt::FromUtf8(m_strReportPath) + L"\": " +
                             crt::FromUtf8(strError) + L"\n");
        return false;
    }
    return true;
}

void CRunMonitor::OnConsole(std::FILE* stream, const std::wstring& strText)
{
    if (stream != stdout) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mtx);
    if (m_bOpen) {
        m_vecRecords.back().strConsole += strText;
    }
}

void CRunMonitor::OnMessageBox(const std::wstring& strText, const std::wstring& strCaption)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    // A box from a worker of an earlier test case lands on the current one:
    // it appeared while that one ran.
    if (m_bOpen) {
        m_vecRecords.back().vecBoxes.push_back(L"[" + strCaption + L"] " + strText);
    }
}

void CRunMonitor::Watch()
{
    std::unique_lock<std::mutex> lock(m_mtx);
    while (!m_bStop) {
        if (!m_bOpen) {
            m_cv.wait(lock);
            continue;
        }
        // Woken early when the test case ends or the next one begins, which
        // moves the deadline.
        const auto tpDeadline = m_tpDeadline;
        if (m_cv.wait_until(lock, tpDeadline) == std::cv_status::timeout && !m_bStop && m_bOpen &&
            m_tpDeadline == tpDeadline) {
            TimeOut();
        }
    }
}

void CRunMonitor::TimeOut()
{
    CTestCaseRecord& record = m_vecRecords.back();
    record.bTimedOut = true;
    record.bPassed = false;
    record.dSeconds = SecondsSince(m_tpStart);
    // A test case whose verdict is already out hung on its way out; its
    // verdict line stands and the run still ends here.
    if (!m_bJudged) {
        const std::wstring strVerdict = L"testcase Failed\n";
        record.strConsole += strVerdict;
        WriteRaw(stdout, strVerdict);
    }
    WriteRaw(stderr, crt::format(L"shd-harness: %hs did not end within %u s: judged Failed, the run ends here\n",
                                 record.strName.c_str(), static_cast<unsigned>(m_timeout.count())));
    WriteReportLocked();
    std::fflush(nullptr);
    // No destructors: the hung test case's threads may still use what they
    // would tear down.
    std::_Exit(kExitFailed);
}

CObservedTestCase::CObservedTestCase(ITestCase* pTestCase, CRunMonitor& monitor, std::string strSuite,
                                     std::string strName)
    : m_pTestCase(pTestCase), m_monitor(monitor), m_strSuite(std::move(strSuite)), m_strName(std::move(strName))
{
}

CObservedTestCase::~CObservedTestCase()
{
    // Deleting a test case may wait for its downloads: still under its deadline.
    delete m_pTestCase;
    m_monitor.End();
}

void CObservedTestCase::SetCallBack(ITestCaseCallBack* pCallBack)
{
    m_pTestCase->SetCallBack(pCallBack);
}

void CObservedTestCase::Init()
{
    m_monitor.Begin(m_strSuite, m_strName);
    m_pTestCase->Init();
}

BOOL CObservedTestCase::Run()
{
    return m_pTestCase->Run();
}

BOOL CObservedTestCase::Check()
{
    const BOOL bPassed = m_pTestCase->Check();
    m_monitor.Judged(bPassed != FALSE);
    return bPassed;
}

}  // namespace shdapp
