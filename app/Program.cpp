#include "Program.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "CRunMonitor.h"
#include "CTestCaseMgr.h"
#include "CommandLine.h"
#include "ExchangeRecorder.h"
#include "HarWriter.h"
#include "MemoryPlot.h"
#include "PlanFeeder.h"
#include "RunPage.h"
#include "RunPlan.h"
#include "RunReport.h"
#include "SHDMultiTestCases.h"
#include "Settings.h"
#include "StartChecks.h"
#include "TestCatalog.h"
#include "ZRCommon.h"
#include "port/crt.h"
#include "port/escape.h"
#include "port/http_settings.h"
#include "port/msgbox.h"
#include "port/sync.h"
#include "port/system.h"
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

// The picture's title: which run it shows, and against which server.
std::string PlotTitle(std::time_t tRun, const shdapp::CSettingValues& values)
{
    char szDate[64] = "";
    std::tm tmRun{};
    if (::localtime_r(&tRun, &tmRun) != nullptr) {
        std::strftime(szDate, sizeof(szDate), "%Y-%m-%d %H:%M:%S %Z", &tmRun);
    }
    const std::string strServer = values.optTestServer ? shdapp::HostPortText(*values.optTestServer) : "not set";
    return std::string("download.4 memory test, run of ") + szDate + ", test server " + strServer;
}

// Why a page of the run shows no picture of the memory sub-test when gnuplot is missing.
const char* NoGnuplotText()
{
    return port::kWindows ? "gnuplot is not installed (gnuplot.exe not found on PATH); install gnuplot for Windows "
                            "and put its bin folder on PATH to have it drawn"
                          : "gnuplot is not installed (not found on PATH); install the Debian package gnuplot-nox "
                            "to have it drawn";
}

}  // namespace

namespace shdapp {

namespace {
int Run(int argc, const wchar_t* const argv[], const char* pszVersion)
{
    // Before any thread exists, so that every thread inherits the mask.
    shdapp::BlockEndingSignals();
    Util::Misc::SetMainAndLogicThreadId(GetCurrentThreadId(), 0);

    const std::vector<std::string> vecArgs = shdapp::ArgumentsAsBytes(argc, argv);
    const shdapp::CParseResult parsed = shdapp::ParseCommandLine(vecArgs, pszVersion);
    Print(stdout, parsed.strOut);
    Print(stderr, parsed.strErr);
    if (!parsed.bRun) {
        return parsed.nExitCode;
    }
    const shdapp::CRunOptions& options = parsed.options;
    // A run that writes a report is one that nobody watches: a modal box
    // would hold it for ever. The box's text still reaches standard error
    // and the report.
    if (!options.strReport.empty()) {
        port::SetMessageBoxModal(false);
    }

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
    if (!options.strPlot.empty() &&
        std::none_of(vecSelected.begin(), vecSelected.end(), [](const shdapp::CCatalogEntry& entry) {
            return std::strcmp(entry.pszName, "download.4") == 0;
        })) {
        Print(stderr, "warning: --plot draws download.4, which the selection does not hold: no picture is drawn\n");
    }

    const shdapp::CSettingsRead read = shdapp::ReadSettings(options.mapSettings);
    for (const std::string& strError : read.vecErrors) {
        Print(stderr, strError + "\n");
    }
    if (!read.vecErrors.empty()) {
        return shdapp::kExitCannotRun;
    }
    const shdapp::CSettingValues& settings = read.values;
    std::string strGnuplot;
    // The picture asks for gnuplot; the page takes it when it is there.
    if (!options.strPlot.empty() || !options.strHtml.empty()) {
        const char* pszPath = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): before any thread starts
        strGnuplot = shdapp::FindGnuplot(pszPath != nullptr ? pszPath : "");
    }
    const std::string strPathError = shdapp::OutputPathsError(options, settings, strGnuplot);
    if (!strPathError.empty()) {
        Print(stderr, strPathError);
        return shdapp::kExitCannotRun;
    }
    shdapp::ApplySettings(settings);
    WarnAboutMissingSettings(settings);
    // Said once, at start; the report names it with every test case.
    const std::string strJudgement = port::PrepareHttpJudgement();
    if (!strJudgement.empty()) {
        Print(stderr, "warning: " + strJudgement + "\n");
    }
    const std::string strPlotTitle = PlotTitle(std::time(nullptr), settings);

    std::unique_ptr<shdapp::CRunPage> upPage;
    if (!options.strHtml.empty()) {
        shdapp::CRunFacts facts;
        facts.strVersion = pszVersion;
        facts.vecArgs = vecArgs;
        facts.vecArgs.insert(facts.vecArgs.begin(), argc > 0 ? crt::ToUtf8(argv[0]) : std::string("shd-harness"));
        facts.tpStart = std::chrono::system_clock::now();
        facts.strHost = port::HostName();
        std::error_code ec;
        facts.strWorkingFolder = shdapp::PathText(std::filesystem::current_path(ec));
        facts.strSystem = port::SystemDescription();
        facts.vecSettings = shdapp::SettingsInForce(options);
        for (const shdapp::CCatalogEntry& entry : vecSelected) {
            facts.vecSelection.emplace_back(entry.pszName);
        }
        facts.nRepeat = options.nRepeat;
        upPage = std::make_unique<shdapp::CRunPage>(options.strHtml, std::move(facts));
    }

    std::unique_ptr<shdapp::CHarWriter> upHar;
    if (!options.strHar.empty()) {
        upHar = std::make_unique<shdapp::CHarWriter>(options.strHar, pszVersion);
        std::string strError;
        if (!upHar->Open(strError)) {
            Print(stderr, shdapp::UsageError("cannot write the HTTP archive \"" + shdapp::ShownPath(options.strHar) +
                                             "\": " + strError));
            return shdapp::kExitCannotRun;
        }
    }

    const shdapp::CRunPlan plan(vecSelected, options.nRepeat);
    const CSuiteSettings suiteSettings = shdapp::SuiteSettingsOf(settings);
    int nExitCode = shdapp::kExitFailed;
    {
        // The failure text of the report is the only reader of the kept
        // exchanges: without a report nothing is kept.
        shdapp::CExchangeRecorder recorder(std::move(upHar), options.bVerbose, !options.strReport.empty(),
                                           upPage.get());
        recorder.Install();
        // Declared before the monitor: its thread may stop a drawing until it ends.
        shdapp::CDrawingStop drawingStop;
        // The recorder, which completes the archive, is the monitor's from its
        // first moment: a signal may end the run before the first test case.
        shdapp::CRunMonitor monitor(
            options.nTimeoutSeconds, options.strReport, plan, &recorder, [&drawingStop] { drawingStop.Stop(); },
            upPage.get());
        CTestCaseMgr testCaseMgr;
        shdapp::CPlanFeeder feeder(plan, suiteSettings, monitor, testCaseMgr, options.bFailFast);
        // The picture's failure is a line on standard error, which the
        // monitor keeps with the test case; its verdict stays as it was.
        SetMemoryFiguresSink([&](const CMemoryFigures& figures) {
            std::string strAttachment;
            if (!options.strPlot.empty()) {
                std::string strError;
                if (shdapp::RenderMemoryPlot(strGnuplot, options.strPlot, figures, strPlotTitle, strError,
                                             &drawingStop)) {
                    std::error_code ec;
                    strAttachment = shdapp::PathText(std::filesystem::absolute(shdapp::FilePath(options.strPlot), ec));
                } else {
                    Print(stderr, "shd-harness: cannot draw the picture \"" + shdapp::ShownPath(options.strPlot) +
                                      "\": " + strError + "\n");
                }
            }
            if (upPage) {
                shdapp::CMemoryShown memory;
                memory.vecFigures = shdapp::MemoryProperties(figures);
                if (strGnuplot.empty()) {
                    memory.strNoPicture = NoGnuplotText();
                } else if (!shdapp::DrawMemoryPlot(strGnuplot, options.strHtml, figures, strPlotTitle, memory.strSvg,
                                                   memory.strNoPicture, &drawingStop)) {
                    memory.strNoPicture = "gnuplot could not draw it: " + memory.strNoPicture;
                }
                upPage->AddMemory(std::move(memory));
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

}  // namespace

int ProgramMain(int argc, const wchar_t* const argv[], const char* pszVersion)
{
    const int nStatus = Run(argc, argv, pszVersion);
    // Verdicts, a list or a help text that never reached their reader are a
    // failure of their own, said once; a verdict's status (1) stands.
    const int nWriteError = crt::StdoutWriteError();
    if (nWriteError == 0) {
        return nStatus;
    }
    Print(stderr, std::string("shd-harness: write error: ") + std::generic_category().message(nWriteError) + "\n");
    return nStatus == kExitPassed ? kExitCannotRun : nStatus;
}

}  // namespace shdapp
