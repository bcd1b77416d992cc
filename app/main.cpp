// The console program: runs test cases of the downloader suite and the room
// user list suite (by default sub-test 0 of each, then sub-test 1 of each),
// prints a verdict per test case and, at a terminal, waits for a key.
// Exit status: 0 every verdict "testcase OK", 1 any "testcase Failed" or a
// test case that did not end in time, 2 when it could not run as configured,
// 128+n when signal n ended the run.

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CRunMonitor.h"
#include "CTestCaseMgr.h"
#include "CommandLine.h"
#include "ExchangeRecorder.h"
#include "HarWriter.h"
#include "MemoryPlot.h"
#include "RunPlan.h"
#include "RunReport.h"
#include "SHDMultiTestCases.h"
#include "Settings.h"
#include "TestCatalog.h"
#include "ZRCommon.h"
#include "port/crt.h"
#include "port/escape.h"
#include "port/sync.h"
#include "port/thread.h"

namespace {

// A download worker may still be closing its handles after its task was
// collected; the process must not end under it.
constexpr DWORD kWorkerDrainMs = 5000;

void WarnAboutMissingSettings(const shdapp::CSettingValues& values)
{
    if (!values.optProxyHost) {
        crt::fwprintf(stderr,
                      L"warning: SHD_PROXY_HOST is not set: every room user list request will be refused. "
                      L"Set it to the game proxy server's host[:port].\n");
    }
    if (!values.optTestServer) {
        crt::fwprintf(stderr,
                      L"warning: SHD_TEST_SERVER is not set: the downloader suite's downloads will fail. "
                      L"Set it to the test server's host[:port].\n");
    }
}

void Print(std::FILE* stream, const std::string& strUtf8)
{
    if (!strUtf8.empty()) {
        crt::fwprintf(stream, L"%s", crt::FromUtf8(strUtf8).c_str());
    }
}

void PrintList(const std::vector<shdapp::CCatalogEntry>& vecEntries)
{
    for (const shdapp::CCatalogEntry& entry : vecEntries) {
        crt::wprintf(L"%-12hs%-9hs%s\n", entry.pszName, entry.bDefault ? "default" : "",
                     shdapp::TitleOf(entry).c_str());
    }
}

// Both name the same file, or would once created.
bool SameFile(const std::string& strA, const std::string& strB)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::exists(strA, ec) && fs::exists(strB, ec) && fs::equivalent(strA, strB, ec)) {
        return true;
    }
    const fs::path a = fs::weakly_canonical(fs::absolute(strA, ec), ec);
    const fs::path b = fs::weakly_canonical(fs::absolute(strB, ec), ec);
    return a == b;
}

// What stands in the way of a file that the run writes at its end (the
// report, the picture), decided before the run: better said now than after
// it, and never by opening the path (a FIFO would block). It must be a path
// that a rename can replace, and no other file that the run writes.
struct COtherOutput {
    std::string strPath;
    const char* pszWhat;  // "the report (--report)"
};

std::string OutputPathError(const char* pszOption, const char* pszNoun, const std::string& strPath,
                            const std::vector<COtherOutput>& vecOthers)
{
    for (const COtherOutput& other : vecOthers) {
        if (!other.strPath.empty() && SameFile(strPath, other.strPath)) {
            return shdapp::UsageError(std::string(pszOption) + " \"" + port::EscapeOutsideText(strPath) + "\" is " +
                                      other.pszWhat + ": the one would overwrite the other");
        }
    }
    const std::string strWhy = shdapp::CheckReportPath(strPath);
    if (!strWhy.empty()) {
        return shdapp::UsageError(std::string("cannot write ") + pszNoun + " \"" + port::EscapeOutsideText(strPath) +
                                  "\": " + strWhy);
    }
    return std::string();
}

constexpr const char* kMemoryLogWhat = "the memory sub-test's log file (--memory-log, SHD_MEMORY_LOG)";

std::string ReportPathError(const std::string& strReport, const shdapp::CSettingValues& values)
{
    return OutputPathError("--report", "the report", strReport, {{values.strMemoryLog, kMemoryLogWhat}});
}

std::string HarPathError(const shdapp::CRunOptions& options, const shdapp::CSettingValues& values)
{
    return OutputPathError("--har", "the HTTP archive", options.strHar,
                           {{options.strReport, "the report (--report)"},
                            {options.strPlot, "the picture (--plot)"},
                            {values.strMemoryLog, kMemoryLogWhat}});
}

// The picture also needs gnuplot.
std::string PlotPathError(const std::string& strPlot, const std::string& strGnuplot, const std::string& strReport,
                          const shdapp::CSettingValues& values)
{
    if (strGnuplot.empty()) {
        return shdapp::UsageError(
            "--plot needs gnuplot, which is not installed (not found on PATH): install the Debian package "
            "gnuplot-nox");
    }
    return OutputPathError("--plot", "the picture", strPlot,
                           {{strReport, "the report (--report)"}, {values.strMemoryLog, kMemoryLogWhat}});
}

// The picture's title: which run it shows, and against which server.
std::string PlotTitle(std::time_t tRun, const shdapp::CSettingValues& values)
{
    char szDate[64] = "";
    std::tm tmRun{};
    if (::localtime_r(&tRun, &tmRun) != nullptr) {
        std::strftime(szDate, sizeof(szDate), "%Y-%m-%d %H:%M:%S %Z", &tmRun);
    }
    std::string strServer = "not set";
    if (values.optTestServer) {
        strServer = values.optTestServer->strHost;
        if (values.optTestServer->nPort != 0) {
            strServer += ":" + std::to_string(values.optTestServer->nPort);
        }
    }
    return std::string("download.4 memory test, run of ") + szDate + ", test server " + strServer;
}

// Keeps one test case waiting in the manager's list: the next one of the
// plan is made when the current one begins, so that a long --repeat holds
// two test cases at a time, not all of them.
class CPlanFeeder {
public:
    CPlanFeeder(const shdapp::CRunPlan& plan, shdapp::CRunMonitor& monitor, CTestCaseMgr& testCaseMgr)
        : m_plan(plan), m_monitor(monitor), m_testCaseMgr(testCaseMgr)
    {
    }

    void AddNext()
    {
        if (m_nNext >= m_plan.Count()) {
            return;
        }
        const shdapp::CCatalogEntry& entry = m_plan.EntryAt(m_nNext);
        m_testCaseMgr.AddTestCase(
            new shdapp::CObservedTestCase(std::unique_ptr<ITestCase>(shdapp::CreateTestCase(entry)), m_monitor,
                                          entry.pszSuite, m_plan.NameAt(m_nNext), [this] { AddNext(); }));
        ++m_nNext;
    }

private:
    const shdapp::CRunPlan& m_plan;
    shdapp::CRunMonitor& m_monitor;
    CTestCaseMgr& m_testCaseMgr;
    std::size_t m_nNext = 0;
};

}  // namespace

int wmain(int argc, wchar_t* argv[])
{
    // Before any thread exists, so that every thread inherits the mask.
    shdapp::BlockEndingSignals();
    Util::Misc::SetMainAndLogicThreadId(GetCurrentThreadId(), 0);

    std::vector<std::string> vecArgs;
    for (int i = 1; i < argc; ++i) {
        vecArgs.push_back(crt::ToUtf8(argv[i]));
    }
    const shdapp::CParseResult parsed = shdapp::ParseCommandLine(vecArgs, SHD_VERSION);
    Print(stdout, parsed.strOut);
    Print(stderr, parsed.strErr);
    if (!parsed.bRun) {
        return parsed.nExitCode;
    }
    const shdapp::CRunOptions& options = parsed.options;

    const std::vector<shdapp::CCatalogEntry> vecSelected = shdapp::SelectTestCases(options.optFilter);
    if (vecSelected.empty()) {
        Print(stderr, shdapp::UsageError("no test case matches --filter \"" +
                                         port::EscapeOutsideText(options.optFilter.value_or("")) +
                                         "\"; --list shows every name"));
        return shdapp::kExitCannotRun;
    }
    if (options.bList) {
        PrintList(options.optFilter ? vecSelected : shdapp::Catalog());
        return shdapp::kExitPassed;
    }

    const std::vector<std::string> vecErrors = shdapp::CheckSettings(options.mapSettings);
    for (const std::string& strError : vecErrors) {
        Print(stderr, strError + "\n");
    }
    if (!vecErrors.empty()) {
        return shdapp::kExitCannotRun;
    }
    const shdapp::CSettingValues settings = shdapp::ResolveSettings(options.mapSettings);
    if (!options.strReport.empty()) {
        const std::string strError = ReportPathError(options.strReport, settings);
        if (!strError.empty()) {
            Print(stderr, strError);
            return shdapp::kExitCannotRun;
        }
    }
    if (!options.strHar.empty()) {
        const std::string strError = HarPathError(options, settings);
        if (!strError.empty()) {
            Print(stderr, strError);
            return shdapp::kExitCannotRun;
        }
    }
    std::string strGnuplot;
    if (!options.strPlot.empty()) {
        const char* pszPath = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): before any thread starts
        strGnuplot = shdapp::FindGnuplot(pszPath != nullptr ? pszPath : "");
        const std::string strError = PlotPathError(options.strPlot, strGnuplot, options.strReport, settings);
        if (!strError.empty()) {
            Print(stderr, strError);
            return shdapp::kExitCannotRun;
        }
    }
    shdapp::ApplySettings(settings);
    WarnAboutMissingSettings(settings);
    const std::string strPlotTitle = PlotTitle(std::time(nullptr), settings);

    std::unique_ptr<shdapp::CHarWriter> upHar;
    if (!options.strHar.empty()) {
        upHar = std::make_unique<shdapp::CHarWriter>(options.strHar, SHD_VERSION);
        std::string strError;
        if (!upHar->Open(strError)) {
            Print(stderr, shdapp::UsageError("cannot write the HTTP archive \"" +
                                             port::EscapeOutsideText(options.strHar) + "\": " + strError));
            return shdapp::kExitCannotRun;
        }
    }

    const shdapp::CRunPlan plan(vecSelected, options.nRepeat);
    int nExitCode = shdapp::kExitFailed;
    {
        // The failure text of the report is the only reader of the kept
        // exchanges: without a report nothing is kept.
        shdapp::CExchangeRecorder recorder(std::move(upHar), options.bVerbose, !options.strReport.empty());
        recorder.Install();
        shdapp::CRunMonitor monitor(options.nTimeoutSeconds, options.strReport, plan);
        monitor.SetListener(&recorder);
        CTestCaseMgr testCaseMgr;
        CPlanFeeder feeder(plan, monitor, testCaseMgr);
        // The picture's failure is a line on standard error, which the
        // monitor keeps with the test case; its verdict stays as it was.
        SetMemoryFiguresSink([&](const CMemoryFigures& figures) {
            std::string strAttachment;
            if (!options.strPlot.empty()) {
                std::string strError;
                if (shdapp::RenderMemoryPlot(strGnuplot, options.strPlot, figures, strPlotTitle, strError)) {
                    std::error_code ec;
                    strAttachment = std::filesystem::absolute(options.strPlot, ec).string();
                } else {
                    Print(stderr, "shd-harness: cannot draw the picture \"" + port::EscapeOutsideText(options.strPlot) +
                                      "\": " + strError + "\n");
                }
            }
            monitor.AddFigures(shdapp::MemoryProperties(figures), strAttachment);
        });
        feeder.AddNext();
        testCaseMgr.BeginLoop();
        SetMemoryFiguresSink(nullptr);
        const bool bAllPassed = testCaseMgr.GetCheckedCount() == plan.Count() && testCaseMgr.GetFailedCount() == 0;
        nExitCode = monitor.Finish(bAllPassed ? shdapp::kExitPassed : shdapp::kExitFailed);
        // Nobody is there to press a key when the input is a pipe or a file.
        if (crt::_isatty(0)) {
            crt::getchar();
        }
        Util::Misc::ClearDeadQueue();
    }
    port::WaitForWorkerThreads(kWorkerDrainMs);
    return nExitCode;
}
