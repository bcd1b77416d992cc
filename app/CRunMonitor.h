// Watches a run of test cases: keeps what each one printed and which message
// boxes it showed, times it, and ends the run when one does not finish within
// its time. The test cases stay unaware: each is wrapped in a
// CObservedTestCase before it goes to the test-case manager.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ITestCase.h"
#include "RunReport.h"

namespace shdapp {

class CRunMonitor {
public:
    // strReportPath empty: no report. Installs the console and message box
    // observers and starts the watchdog thread.
    CRunMonitor(unsigned nTimeoutSeconds, std::string strReportPath);
    // Removes the observers and stops the watchdog.
    ~CRunMonitor();
    CRunMonitor(const CRunMonitor&) = delete;
    CRunMonitor& operator=(const CRunMonitor&) = delete;

    // From Init to the deletion of the test case: its deadline runs.
    void Begin(const std::string& strSuite, const std::string& strName);
    // The verdict is known; its line is printed next and still belongs to it.
    void Judged(bool bPassed);
    // The test case is deleted: its record is closed and its deadline ends.
    void End();

    // Writes the report of the test cases so far, when one was asked for.
    // False when it could not be written (the reason is on standard error).
    bool WriteReport();

private:
    void OnConsole(std::FILE* stream, const std::wstring& strText);
    void OnMessageBox(const std::wstring& strText, const std::wstring& strCaption);
    void Watch();
    // Runs on the watchdog thread with the lock held, and ends the process:
    // the hung test case may still have threads inside it, so it is neither
    // deleted nor waited for.
    [[noreturn]] void TimeOut();
    bool WriteReportLocked();

    struct CObserverGate {
        std::mutex m_mtx;  // taken before the monitor's own
        CRunMonitor* m_pMonitor = nullptr;
    };

    const std::shared_ptr<CObserverGate> m_spGate = std::make_shared<CObserverGate>();
    const std::chrono::seconds m_timeout;
    const std::string m_strReportPath;

    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<CTestCaseRecord> m_vecRecords;
    bool m_bOpen = false;  // the last record belongs to a test case still alive
    bool m_bJudged = false;
    std::chrono::steady_clock::time_point m_tpStart;
    std::chrono::steady_clock::time_point m_tpDeadline;
    bool m_bStop = false;
    std::thread m_thWatchdog;
};

// Hands the manager's calls to the test case it wraps and tells the monitor
// where the test case is. Owns the wrapped test case.
class CObservedTestCase : public ITestCase {
public:
    CObservedTestCase(ITestCase* pTestCase, CRunMonitor& monitor, std::string strSuite, std::string strName);
    ~CObservedTestCase() override;
    CObservedTestCase(const CObservedTestCase&) = delete;
    CObservedTestCase& operator=(const CObservedTestCase&) = delete;

    void SetCallBack(ITestCaseCallBack* pCallBack) override;
    void Init() override;
    BOOL Run() override;
    BOOL Check() override;

private:
    ITestCase* m_pTestCase;
    CRunMonitor& m_monitor;
    const std::string m_strSuite;
    const std::string m_strName;
};

}  // namespace shdapp
