#include "CRunMonitor.h"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CommandLine.h"
#include "ReasonLine.h"
#include "StartChecks.h"
#include "port/crt.h"
#include "port/escape.h"
#include "port/http_settings.h"
#include "port/msgbox.h"

namespace shdapp {

namespace {
// How long the end of a run waits for the console to take its last lines.
constexpr std::chrono::milliseconds kConsoleGrace{1000};

double SecondsSince(std::chrono::steady_clock::time_point tpStart)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - tpStart).count();
}

}  // namespace

void BlockEndingSignals()
{
    port::TakeEndingEvents();
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the texts are moved into the writers
bool WriteConsoleWithin(std::vector<std::pair<std::FILE*, std::string>> vecTexts, std::chrono::milliseconds limit)
{
    struct CState {
        CMutex m_mtx;
        std::condition_variable m_cv;
        std::size_t m_nLeft SHD_GUARDED_BY(m_mtx) = 0;
    };
    // Shared: a writer stuck in a full pipe outlives this call.
    const auto spState = std::make_shared<CState>();
    {
        CMutexLock lock(spState->m_mtx);
        spState->m_nLeft = vecTexts.size();
    }
    // One writer per stream, so that standard error gets its lines out while
    // standard output is stuck behind a reader that never comes. Flushed even
    // with nothing to add: a line the test case left unfinished in the
    // buffer is still its output.
    for (auto& [stream, strText] : vecTexts) {
        std::thread([spState, stream = stream, strText = std::move(strText)] {
            std::fwrite(strText.data(), 1, strText.size(), stream);
            std::fflush(stream);
            CMutexLock lock(spState->m_mtx);
            --spState->m_nLeft;
            spState->m_cv.notify_all();
        }).detach();
    }
    const auto tpDeadline = std::chrono::steady_clock::now() + limit;
    CMutexLock lock(spState->m_mtx);
    while (spState->m_nLeft != 0) {
        if (lock.WaitUntil(spState->m_cv, tpDeadline) == std::cv_status::timeout) {
            return spState->m_nLeft == 0;
        }
    }
    return true;
}

CRunMonitor::CRunMonitor(unsigned nTimeoutSeconds, std::string strReportPath, const CRunPlan& plan,
                         IRunListener* pListener, std::function<void()> fnAbruptEnd, IRunPage* pPage)
    : m_timeout(nTimeoutSeconds),
      m_strReportPath(std::move(strReportPath)),
      m_plan(plan),
      m_pPage(pPage),
      m_bKeepRecords(!m_strReportPath.empty() || pPage != nullptr),
      m_pListener(pListener),
      m_fnAbruptEnd(std::move(fnAbruptEnd))
{
    {
        CMutexLock lock(m_spGate->m_mtx);
        m_spGate->m_pMonitor = this;
    }
    // A worker may hold a copy of an observer after it has been removed: the
    // gate, which the copy shares, tells it that the monitor is gone.
    port::SetConsoleObserver([spGate = m_spGate](std::FILE* stream, const std::wstring& strText) {
        CMutexLock lock(spGate->m_mtx);
        if (spGate->m_pMonitor != nullptr) {
            spGate->m_pMonitor->OnConsole(stream, strText);
        }
    });
    port::SetMessageBoxObserver([spGate = m_spGate](const std::wstring& strText, const std::wstring& strCaption) {
        CMutexLock lock(spGate->m_mtx);
        if (spGate->m_pMonitor != nullptr) {
            spGate->m_pMonitor->OnMessageBox(strText, strCaption);
        }
    });
    // Reasons are given on the main thread, which also makes and destroys
    // the monitor: no gate is needed, and none may be held while the line is
    // written, since writing it calls the console observer.
    SetVerdictReasonSink([this](const std::wstring& strEscapedReason) { OnReason(strEscapedReason); });
    m_thWatch = std::thread([this] { Watch(); });
}

CRunMonitor::~CRunMonitor()
{
    SetVerdictReasonSink(nullptr);
    port::SetConsoleObserver(nullptr);
    port::SetMessageBoxObserver(nullptr);
    {
        CMutexLock lock(m_spGate->m_mtx);
        m_spGate->m_pMonitor = nullptr;
    }
    {
        CMutexLock lock(m_mtx);
        m_bStop = true;
    }
    Wake();
    m_thWatch.join();
}

void CRunMonitor::Wake()
{
    m_wait.Wake();
}

std::string CRunMonitor::EndRunLocked(int nStatus, const std::string& strHow, bool& bWriteFailed)
{
    std::string strErr = (m_pListener != nullptr ? m_pListener->OnRunEnd() : std::string()) + WriteReportLocked();
    const std::string strSummary = SummaryLocked();
    if (m_pPage != nullptr) {
        // The page says the status that the program ends with, which a
        // clean run's failed write before it has made 2.
        const int nShown = !strErr.empty() && nStatus == kExitPassed ? kExitCannotRun : nStatus;
        strErr += m_pPage->WritePage(
            CRunEnd{m_vecRecords, m_plan, strSummary.substr(0, strSummary.size() - 1), nShown, strHow});
    }
    bWriteFailed = !strErr.empty();
    return strErr + FailedListLocked() + strSummary;
}

void CRunMonitor::OnReason(const std::wstring& strEscapedReason)
{
    std::string strName;
    {
        CMutexLock lock(m_mtx);
        if (m_bOpen) {
            CTestCaseRecord& record = m_vecRecords.back();
            strName = record.strName;
            // The first reason is the one that decided the verdict.
            if (record.strReason.empty()) {
                record.strReason = crt::ToUtf8(strEscapedReason);
            }
        }
    }
    std::wstring strLine = L"reason: ";
    if (!strName.empty()) {
        strLine += crt::FromUtf8(port::EscapeOutsideText(strName)) + L": ";
    }
    crt::fwprintf(stderr, L"%s%s\n", strLine.c_str(), strEscapedReason.c_str());
}

void CRunMonitor::NoteFailedLocked(const CTestCaseRecord& record)
{
    if (m_vecFailedList.size() == kFailedListed) {
        ++m_nFailedUnlisted;
        return;
    }
    m_vecFailedList.emplace_back(port::EscapeOutsideText(record.strName),
                                 record.strReason.empty() ? std::string("no reason was given") : record.strReason);
}

std::string CRunMonitor::FailedListLocked() const
{
    if (m_vecFailedList.empty()) {
        return std::string();
    }
    std::string strList = "shd-harness: Failed test cases:\n";
    for (const auto& [strName, strReason] : m_vecFailedList) {
        strList.append("  ").append(strName).append(": ").append(strReason).append("\n");
    }
    if (m_nFailedUnlisted > 0) {
        strList += "  and " + std::to_string(m_nFailedUnlisted) + " more\n";
    }
    return strList;
}

void CRunMonitor::Begin(const std::string& strSuite, const std::string& strName)
{
    {
        CMutexLock lock(m_mtx);
        if (m_pListener != nullptr) {
            m_pListener->OnTestCaseBegin(strName);
        }
        if (!m_vecRecords.empty()) {
            m_counts.Add(m_vecRecords.back().eOutcome);
            // Without a report or a page only the test case that runs is
            // kept: memory grows with what they keep, and nothing else.
            if (!m_bKeepRecords) {
                m_vecRecords.clear();
                m_nLastAttachment = static_cast<std::size_t>(-1);
            }
        }
        CTestCaseRecord record;
        record.strSuite = strSuite;
        record.strName = strName;
        record.nTimeoutSeconds = static_cast<unsigned>(m_timeout.count());
        // Where the layer cannot judge every answer by its own rules, each
        // test case's record says so, beside the line said at start.
        const std::string strJudgement = port::PrepareHttpJudgement();
        if (!strJudgement.empty()) {
            record.vecProperties.emplace_back("http-judgement", strJudgement);
        }
        m_vecRecords.push_back(std::move(record));
        ++m_nBegun;
        m_bOpen = true;
        m_bJudged = false;
        m_tpStart = std::chrono::steady_clock::now();
        m_tpDeadline = m_tpStart + m_timeout;
    }
    Wake();
}

void CRunMonitor::Judged(bool bPassed)
{
    CMutexLock lock(m_mtx);
    if (m_bOpen) {
        m_vecRecords.back().eOutcome = bPassed ? EOutcome::Passed : EOutcome::Failed;
        m_vecRecords.back().dSeconds = SecondsSince(m_tpStart);
        m_bJudged = true;
        if (!bPassed) {
            NoteFailedLocked(m_vecRecords.back());
        }
        if (!bPassed && m_pListener != nullptr) {
            m_vecRecords.back().strErr.Append(m_pListener->OnTestCaseFailed());
        }
    }
}

void CRunMonitor::AddFigures(std::vector<std::pair<std::string, std::string>> vecProperties, std::string strAttachment)
{
    CMutexLock lock(m_mtx);
    if (m_bOpen) {
        CTestCaseRecord& record = m_vecRecords.back();
        record.vecProperties.insert(record.vecProperties.end(), vecProperties.begin(), vecProperties.end());
        if (!strAttachment.empty()) {
            // One picture file serves every repetition: the one drawn last
            // replaced the others, so only its test case may name it.
            if (m_nLastAttachment < m_vecRecords.size() &&
                m_vecRecords[m_nLastAttachment].strAttachment == strAttachment) {
                m_vecRecords[m_nLastAttachment].strAttachment.clear();
            }
            record.strAttachment = std::move(strAttachment);
            m_nLastAttachment = m_vecRecords.size() - 1;
        }
    }
}

void CRunMonitor::End()
{
    {
        CMutexLock lock(m_mtx);
        if (m_bOpen) {
            m_vecRecords.back().strConsole.Shrink();
            m_vecRecords.back().strErr.Shrink();
        }
        m_bOpen = false;
        if (m_pListener != nullptr) {
            m_pListener->OnTestCaseEnd();
        }
    }
    Wake();
}

int CRunMonitor::Finish(int nVerdictStatus)
{
    int nStatus = nVerdictStatus;
    std::string strErr;
    {
        CMutexLock lock(m_mtx);
        m_bFinished = true;
        bool bWriteFailed = false;
        // A run may stop short of its plan at its own end (--fail-fast).
        const std::size_t nNotRun = m_plan.Count() - std::min(m_plan.Count(), m_nBegun);
        strErr = EndRunLocked(nStatus,
                              nNotRun == 0 ? std::string("every test case of the plan ran")
                                           : "it stopped with " + std::to_string(nNotRun) + " of the plan not run",
                              bWriteFailed);
        if (bWriteFailed && nStatus == kExitPassed) {
            nStatus = kExitCannotRun;
        }
    }
    if (!WriteConsoleWithin({{stderr, strErr}}, kConsoleGrace)) {
        std::_Exit(nStatus);
    }
    return nStatus;
}

std::string CRunMonitor::WriteReportLocked()
{
    if (m_strReportPath.empty()) {
        return std::string();
    }
    std::string strError;
    if (!WriteJUnitReport(m_strReportPath, m_vecRecords, m_plan, strError)) {
        return "shd-harness: cannot write the report \"" + ShownPath(m_strReportPath) + "\": " + strError + "\n";
    }
    return std::string();
}

void CRunMonitor::COutcomeCounts::Add(EOutcome eOutcome)
{
    nOk += eOutcome == EOutcome::Passed ? 1 : 0;
    nFailed += eOutcome == EOutcome::Failed || eOutcome == EOutcome::TimedOut ? 1 : 0;
    nInterrupted += eOutcome == EOutcome::Interrupted ? 1 : 0;
}

std::string CRunMonitor::SummaryLocked() const
{
    // The counts of the test cases before the last one, and the last one.
    COutcomeCounts counts = m_counts;
    if (!m_vecRecords.empty()) {
        counts.Add(m_vecRecords.back().eOutcome);
    }
    const std::size_t nSkipped = m_plan.Count() - std::min(m_plan.Count(), m_nBegun);
    char szSeconds[32];
    std::snprintf(szSeconds, sizeof(szSeconds), "%.3f", SecondsSince(m_tpRunStart));
    std::string strLine = "shd-harness: " + std::to_string(m_nBegun) + " test case" + (m_nBegun == 1 ? "" : "s") +
                          " run: " + std::to_string(counts.nOk) + " OK, " + std::to_string(counts.nFailed) +
                          " Failed, ";
    if (counts.nInterrupted > 0) {
        strLine += std::to_string(counts.nInterrupted) + " interrupted, ";
    }
    return strLine + std::to_string(nSkipped) + " skipped, " + szSeconds + " s\n";
}

void CRunMonitor::OnConsole(std::FILE* stream, const std::wstring& strText)
{
    if (stream != stdout && stream != stderr) {
        return;
    }
    CMutexLock lock(m_mtx);
    if (!m_bOpen || !m_bKeepRecords) {
        return;
    }
    // What a test case says on standard error (a verdict's reason among it)
    // goes where its message boxes go: the failure's text in the report.
    CCappedText& to = stream == stdout ? m_vecRecords.back().strConsole : m_vecRecords.back().strErr;
    if (!to.Cut()) {
        to.Append(crt::ToUtf8(strText));
    }
}

void CRunMonitor::OnMessageBox(const std::wstring& strText, const std::wstring& strCaption)
{
    CMutexLock lock(m_mtx);
    // A box from a worker of an earlier test case lands on the current one:
    // it appeared while that one ran.
    if (m_bOpen && m_bKeepRecords && !m_vecRecords.back().strErr.Cut()) {
        m_vecRecords.back().strErr.Append(crt::ToUtf8(L"[" + strCaption + L"] " + strText + L"\n"));
    }
}

void CRunMonitor::Watch()
{
    while (true) {
        std::optional<std::chrono::milliseconds> limit;
        {
            CMutexLock lock(m_mtx);
            if (m_bStop) {
                return;
            }
            if (m_bOpen) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    m_tpDeadline - std::chrono::steady_clock::now());
                // Rounded up, so that the wait never ends just short of the deadline.
                limit = std::chrono::milliseconds(std::max<std::chrono::milliseconds::rep>(left.count() + 1, 0));
            }
        }
        const port::EEnding eEnding = m_wait.Wait(limit);
        if (eEnding != port::EEnding::None) {
            CMutexLock lock(m_mtx);
            EndOnSignal(eEnding);
        }
        CMutexLock lock(m_mtx);
        if (!m_bStop && m_bOpen && std::chrono::steady_clock::now() >= m_tpDeadline) {
            TimeOut();
        }
    }
}

void CRunMonitor::TimeOut()
{
    if (m_fnAbruptEnd) {
        m_fnAbruptEnd();
    }
    CTestCaseRecord& record = m_vecRecords.back();
    // A Failed verdict is listed already, with its own reason.
    if (!m_bJudged || record.eOutcome == EOutcome::Passed) {
        record.strReason = "did not end within " + std::to_string(m_timeout.count()) + " s";
        NoteFailedLocked(record);
    }
    record.eOutcome = EOutcome::TimedOut;
    record.dSeconds = SecondsSince(m_tpStart);
    std::string strOut;
    // A test case whose verdict is already out hung on its way out; its
    // verdict line stands and the run still ends here.
    if (!m_bJudged) {
        strOut = "testcase Failed\n";
        record.strConsole.Append(strOut);
    }
    std::string strErr = "shd-harness: " + port::EscapeOutsideText(record.strName) + " did not end within " +
                         std::to_string(m_timeout.count()) + " s: judged Failed, the run ends here\n";
    bool bWriteFailed = false;  // the status is 1 all the same
    strErr += EndRunLocked(kExitFailed,
                           "the time-out ended it: " + port::EscapeOutsideText(record.strName) +
                               " did not end within " + std::to_string(m_timeout.count()) + " s",
                           bWriteFailed);
    // Standard output may be a pipe that nobody reads, with the main thread
    // stuck in it: the lines get their chance, the end comes regardless.
    WriteConsoleWithin({{stdout, strOut}, {stderr, strErr}}, kConsoleGrace);
    // No destructors: the hung test case's threads may still use what they
    // would tear down.
    std::_Exit(kExitFailed);
}

void CRunMonitor::EndOnSignal(port::EEnding eEnding)
{
    if (m_fnAbruptEnd) {
        m_fnAbruptEnd();
    }
    // After the run's own end only the process is left to end.
    if (!m_bFinished) {
        std::string strErr = "shd-harness: " + port::EndingName(eEnding) + ": the run ends here";
        // A test case whose verdict is out keeps it: it is only being deleted.
        if (m_bOpen && !m_bJudged) {
            CTestCaseRecord& record = m_vecRecords.back();
            record.eOutcome = EOutcome::Interrupted;
            record.strSignal = port::EndingName(eEnding);
            record.dSeconds = SecondsSince(m_tpStart);
            strErr += ", " + port::EscapeOutsideText(record.strName) + " interrupted";
        }
        bool bWriteFailed = false;  // the signal's status stands
        strErr += "\n" +
                  EndRunLocked(port::EndingStatus(eEnding), port::EndingName(eEnding) + " ended it", bWriteFailed);
        WriteConsoleWithin({{stdout, std::string()}, {stderr, strErr}}, kConsoleGrace);
    }
    port::EndProcessOf(eEnding);
}

CObservedTestCase::CObservedTestCase(std::unique_ptr<ITestCase> upTestCase, CRunMonitor& monitor, std::string strSuite,
                                     std::string strName, std::function<void(bool bPassed)> fnEnded)
    : m_upTestCase(std::move(upTestCase)),
      m_monitor(monitor),
      m_strSuite(std::move(strSuite)),
      m_strName(std::move(strName)),
      m_fnEnded(std::move(fnEnded))
{
}

CObservedTestCase::~CObservedTestCase()
{
    // Deleting a test case may wait for its downloads: still under its deadline.
    m_upTestCase.reset();
    m_monitor.End();
    if (m_bJudged && m_fnEnded) {
        m_fnEnded(m_bPassed);
    }
}

void CObservedTestCase::SetCallBack(ITestCaseCallBack* pCallBack)
{
    m_upTestCase->SetCallBack(pCallBack);
}

void CObservedTestCase::Init()
{
    m_monitor.Begin(m_strSuite, m_strName);
    m_upTestCase->Init();
}

BOOL CObservedTestCase::Run()
{
    return m_upTestCase->Run();
}

BOOL CObservedTestCase::Check()
{
    const BOOL bPassed = m_upTestCase->Check();
    m_bJudged = true;
    m_bPassed = bPassed != FALSE;
    m_monitor.Judged(m_bPassed);
    return bPassed;
}

}  // namespace shdapp
