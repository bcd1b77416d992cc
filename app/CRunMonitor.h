// Watches a run of test cases: keeps what each one printed and which message
// boxes it showed, times it, and ends the run when one does not finish within
// its time or when a signal asks the program to stop. However the run ends,
// the report says what happened to every test case of the plan, and the
// last line on standard error sums it up. The test cases stay unaware: each
// is wrapped in a CObservedTestCase before it goes to the test-case manager.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ITestCase.h"
#include "RunPlan.h"
#include "RunReport.h"
#include "port/annotated_mutex.h"
#include "port/run_signals.h"
#include "port/thread_annotations.h"

namespace shdapp {

using port::CMutex;
using port::CMutexLock;

// Makes the events that end a run from outside (SIGINT, SIGTERM and SIGHUP;
// on Windows the console's control events) come to the run monitor's thread
// alone, which ends the run from an ordinary thread (port/run_signals.h).
// Call first thing in the program, before any thread exists.
void BlockEndingSignals();

// Writes each text to its stream (one stream each) and waits at most the limit for
// the console to take them: a pipe that nobody reads must not keep the run
// from ending. False when the limit passed; the writes may then still be
// blocked, and the process must end without flushing its streams (_exit).
bool WriteConsoleWithin(std::vector<std::pair<std::FILE*, std::string>> vecTexts, std::chrono::milliseconds limit);

// Told where the run is: which test case runs, that one failed, that the run
// ends (however it ends). Called under the monitor's lock, so it must not
// call the monitor back.
class IRunListener {
public:
    virtual void OnTestCaseBegin(const std::string& strName) = 0;
    virtual void OnTestCaseEnd() = 0;
    // Text that the running test case's failure carries after its own lines, or "".
    virtual std::string OnTestCaseFailed() = 0;
    // Whatever must be complete after the run is made so now; "" or an error line.
    virtual std::string OnRunEnd() = 0;

protected:
    ~IRunListener() = default;
};

// How a run ended, for a page of it that is written then: every test case's
// record in the order they began, the plan, the summary line (without its
// line end) and the status the program ends with.
struct CRunEnd {
    const std::vector<CTestCaseRecord>& vecRecords;
    const CRunPlan& plan;
    std::string strSummary;
    int nExitStatus;
    std::string strHow;  // "every test case of the plan ran", "SIGTERM ended it"
};

// Written when the run ends, however it ends, after the report. Called under
// the monitor's lock: it must not call the monitor back.
class IRunPage {
public:
    // "" when written, else the error line.
    virtual std::string WritePage(const CRunEnd& end) = 0;

protected:
    ~IRunPage() = default;
};

class CRunMonitor {
public:
    // strReportPath empty: no report. The plan must outlive the monitor, and
    // so must the listener (or null). fnAbruptEnd (or none) runs on the
    // monitor's thread when a time-out or a signal ends the run, first
    // thing: what must not outlive the process (the gnuplot of a drawing) is
    // ended there; it must not block or call the monitor. Both are given
    // here because the monitor's thread may end the run as soon as it runs
    // (a signal that came before the program did): they must be in place
    // then. pPage (or null) is written at the run's end; with it the
    // records are kept as for a report. Installs the console and message box
    // observers and starts the monitor's thread.
    CRunMonitor(unsigned nTimeoutSeconds, std::string strReportPath, const CRunPlan& plan,
                IRunListener* pListener = nullptr, std::function<void()> fnAbruptEnd = {}, IRunPage* pPage = nullptr);
    // Removes the observers and stops the thread.
    ~CRunMonitor();
    CRunMonitor(const CRunMonitor&) = delete;
    CRunMonitor& operator=(const CRunMonitor&) = delete;

    // From Init to the deletion of the test case: its deadline runs.
    void Begin(const std::string& strSuite, const std::string& strName) SHD_EXCLUDES(m_mtx);
    // The verdict is known; its line is printed next and still belongs to it.
    void Judged(bool bPassed) SHD_EXCLUDES(m_mtx);
    // Figures the running test case measured, and a file to keep with it
    // (absolute path, or ""), for its record in the report.
    void AddFigures(std::vector<std::pair<std::string, std::string>> vecProperties, std::string strAttachment)
        SHD_EXCLUDES(m_mtx);
    // The test case is deleted: its record is closed and its deadline ends.
    void End() SHD_EXCLUDES(m_mtx);

    // The loop has run dry: writes the report and the summary line and
    // returns the exit status. A verdict's status (1) stands when the report
    // cannot be written; a clean run then ends with 2. Does not return when
    // the console would not take the summary line in time.
    int Finish(int nVerdictStatus) SHD_EXCLUDES(m_mtx);

private:
    // A verdict's reason, escaped: kept with the running test case and
    // written as "reason: NAME: text".
    void OnReason(const std::wstring& strEscapedReason) SHD_EXCLUDES(m_mtx);
    void NoteFailedLocked(const CTestCaseRecord& record) SHD_REQUIRES(m_mtx);
    // The Failed test cases, one line each with its reason, for the end of
    // the run; "" when none failed.
    std::string FailedListLocked() const SHD_REQUIRES(m_mtx);
    void OnConsole(std::FILE* stream, const std::wstring& strText) SHD_EXCLUDES(m_mtx);
    void OnMessageBox(const std::wstring& strText, const std::wstring& strCaption) SHD_EXCLUDES(m_mtx);
    void Watch() SHD_EXCLUDES(m_mtx);
    void Wake();
    // Both run on the monitor's thread and end the process: the test case
    // that runs may still have threads inside it, so it is neither deleted
    // nor waited for.
    [[noreturn]] void TimeOut() SHD_REQUIRES(m_mtx);
    [[noreturn]] void EndOnSignal(port::EEnding eEnding) SHD_REQUIRES(m_mtx);
    // "" when written (or none asked for), else the error line.
    std::string WriteReportLocked() SHD_REQUIRES(m_mtx);
    std::string SummaryLocked() const SHD_REQUIRES(m_mtx);
    // However the run ends: the listener's end, the report, the page and the
    // summary line, the text for standard error. nStatus: the status the
    // program ends with, which the page shows; bWriteFailed: the listener, the
    // report or the page said that something could not be written.
    std::string EndRunLocked(int nStatus, const std::string& strHow, bool& bWriteFailed) SHD_REQUIRES(m_mtx);

    struct CObserverGate {
        CMutex m_mtx;  // taken before the monitor's own (annotated there)
        CRunMonitor* m_pMonitor SHD_GUARDED_BY(m_mtx) = nullptr;
    };

    const std::shared_ptr<CObserverGate> m_spGate = std::make_shared<CObserverGate>();
    const std::chrono::seconds m_timeout;
    const std::string m_strReportPath;
    const CRunPlan& m_plan;
    IRunPage* const m_pPage;
    // A report or a page reads every test case's record and output.
    const bool m_bKeepRecords;
    const std::chrono::steady_clock::time_point m_tpRunStart = std::chrono::steady_clock::now();
    // Begin, End and the destructor wake the thread through it; it brings the ending events.
    port::CEndingWait m_wait;

    // How the test cases ended, for the summary line.
    struct COutcomeCounts {
        std::size_t nOk = 0;
        std::size_t nFailed = 0;  // time-outs included
        std::size_t nInterrupted = 0;
        void Add(EOutcome eOutcome);
    };

    CMutex m_mtx SHD_ACQUIRED_AFTER(m_spGate->m_mtx);
    // Every test case's record with a report or a page; else only the last one's, the
    // one that a time-out or a signal still speaks of.
    std::vector<CTestCaseRecord> m_vecRecords SHD_GUARDED_BY(m_mtx);
    std::size_t m_nBegun SHD_GUARDED_BY(m_mtx) = 0;
    // The outcomes of the test cases before the last record.
    COutcomeCounts m_counts SHD_GUARDED_BY(m_mtx);
    // The Failed test cases that the end of the run lists, name and reason:
    // the first kFailedListed of them, and how many more there were, so that
    // a long --repeat that fails every time keeps a list of bounded size.
    static constexpr std::size_t kFailedListed = 100;
    std::vector<std::pair<std::string, std::string>> m_vecFailedList SHD_GUARDED_BY(m_mtx);
    std::size_t m_nFailedUnlisted SHD_GUARDED_BY(m_mtx) = 0;
    // The record that names the picture file, which each drawing replaces.
    std::size_t m_nLastAttachment SHD_GUARDED_BY(m_mtx) = static_cast<std::size_t>(-1);
    bool m_bOpen SHD_GUARDED_BY(m_mtx) = false;  // the last record belongs to a test case still alive
    bool m_bJudged SHD_GUARDED_BY(m_mtx) = false;
    bool m_bFinished SHD_GUARDED_BY(m_mtx) = false;  // the report of the whole run is out
    std::chrono::steady_clock::time_point m_tpStart SHD_GUARDED_BY(m_mtx);
    std::chrono::steady_clock::time_point m_tpDeadline SHD_GUARDED_BY(m_mtx);
    bool m_bStop SHD_GUARDED_BY(m_mtx) = false;
    // Called under m_mtx.
    IRunListener* const m_pListener;
    const std::function<void()> m_fnAbruptEnd;
    std::thread m_thWatch;
};

// Hands the manager's calls to the test case it wraps and tells the monitor
// where the test case is. Owns the wrapped test case.
class CObservedTestCase : public ITestCase {
public:
    // fnEnded runs when a judged test case has been deleted, with its
    // verdict: the program adds the next test case of the plan from there,
    // before the manager looks at its list again.
    CObservedTestCase(std::unique_ptr<ITestCase> upTestCase, CRunMonitor& monitor, std::string strSuite,
                      std::string strName, std::function<void(bool bPassed)> fnEnded);
    ~CObservedTestCase() override;
    CObservedTestCase(const CObservedTestCase&) = delete;
    CObservedTestCase& operator=(const CObservedTestCase&) = delete;

    void SetCallBack(ITestCaseCallBack* pCallBack) override;
    void Init() override;
    BOOL Run() override;
    BOOL Check() override;

private:
    std::unique_ptr<ITestCase> m_upTestCase;
    CRunMonitor& m_monitor;
    const std::string m_strSuite;
    const std::string m_strName;
    const std::function<void(bool bPassed)> m_fnEnded;
    bool m_bJudged = false;
    bool m_bPassed = false;
};

}  // namespace shdapp
