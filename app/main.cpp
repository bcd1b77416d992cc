// The console program: runs test cases of the downloader suite and the room
// user list suite (by default sub-test 0 of each, then sub-test 1 of each),
// prints a verdict per test case and, at a terminal, waits for a key.
// Exit status: 0 every verdict "testcase OK", 1 any "testcase Failed" or a
// test case that did not end in time, 2 when it could not run as configured.

#include <cstdlib>
#include <string>
#include <vector>

#include "CRunMonitor.h"
#include "CTestCaseMgr.h"
#include "CommandLine.h"
#include "Settings.h"
#include "TestCatalog.h"
#include "ZRCommon.h"
#include "port/crt.h"
#include "port/sync.h"
#include "port/thread.h"

namespace {

// A download worker may still be closing its handles after its task was
// collected; the process must not end under it.
constexpr DWORD kWorkerDrainMs = 5000;

bool IsSet(const char* pszName)
{
    const char* pszValue = std::getenv(pszName);
    return pszValue && *pszValue;
}

void WarnAboutMissingSettings()
{
    if (!IsSet("SHD_PROXY_HOST")) {
        crt::fwprintf(stderr,
                      L"warning: SHD_PROXY_HOST is not set: every room user list request will be refused. "
                      L"Set it to the game proxy server's host[:port].\n");
    }
    if (!IsSet("SHD_TEST_SERVER")) {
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

// False when the report's file cannot be written: better said before the
// run than after it.
bool CanWriteReport(const std::string& strPath)
{
    std::FILE* pFile = crt::_wfopen(crt::FromUtf8(strPath).c_str(), L"a");
    if (pFile == nullptr) {
        return false;
    }
    crt::fclose(pFile);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t* argv[])
{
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
                                         shdapp::EscapeControls(options.optFilter.value_or("")) +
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
    if (!options.strReport.empty() && !CanWriteReport(options.strReport)) {
        Print(stderr, "shd-harness: cannot write the report \"" + shdapp::EscapeControls(options.strReport) + "\"\n");
        return shdapp::kExitCannotRun;
    }
    shdapp::ApplySettings(options.mapSettings);
    WarnAboutMissingSettings();

    int nExitCode = shdapp::kExitFailed;
    {
        shdapp::CRunMonitor monitor(options.nTimeoutSeconds, options.strReport);
        CTestCaseMgr testCaseMgr;
        for (unsigned nRepetition = 1; nRepetition <= options.nRepeat; ++nRepetition) {
            for (const shdapp::CCatalogEntry& entry : vecSelected) {
                std::string strName = entry.pszName;
                if (options.nRepeat > 1) {
                    strName += " #" + std::to_string(nRepetition);
                }
                testCaseMgr.AddTestCase(
                    new shdapp::CObservedTestCase(shdapp::CreateTestCase(entry), monitor, entry.pszSuite, strName));
            }
        }
        testCaseMgr.BeginLoop();
        const DWORD dwExpected = static_cast<DWORD>(vecSelected.size() * options.nRepeat);
        if (testCaseMgr.GetCheckedCount() == dwExpected && testCaseMgr.GetFailedCount() == 0) {
            nExitCode = shdapp::kExitPassed;
        }
        if (!monitor.WriteReport()) {
            nExitCode = shdapp::kExitCannotRun;
        }
        // Nobody is there to press a key when the input is a pipe or a file.
        if (crt::_isatty(0)) {
            crt::getchar();
        }
        Util::Misc::ClearDeadQueue();
    }
    port::WaitForWorkerThreads(kWorkerDrainMs);
    return nExitCode;
}
