// The console program: runs the downloader suite and the room user list suite,
// sub-test 0 of each and then sub-test 1 of each, prints a verdict per test
// case and waits for a key. Exit status 0 only when every verdict was
// "testcase OK".

#include <cstdlib>

#include "CTestCaseMgr.h"
#include "SHDMgrMultiTestCases.h"
#include "SHDMultiTestCases.h"
#include "ZRCommon.h"
#include "port/crt.h"
#include "port/sync.h"
#include "port/thread.h"

namespace {

constexpr DWORD kTestCaseCount = 4;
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

}  // namespace

int wmain(int /*argc*/, wchar_t* /*argv*/[])
{
    Util::Misc::SetMainAndLogicThreadId(GetCurrentThreadId(), 0);
    WarnAboutMissingSettings();

    int nExitCode = 1;
    {
        CTestCaseMgr testCaseMgr;
        for (DWORD i = 0; i < 2; ++i) {
            testCaseMgr.AddTestCase(new SHDMultiTestCases(i));
            testCaseMgr.AddTestCase(new SHDMgrMultiTestCases(i));
        }
        testCaseMgr.BeginLoop();
        crt::getchar();
        Util::Misc::ClearDeadQueue();
        if (testCaseMgr.GetCheckedCount() == kTestCaseCount && testCaseMgr.GetFailedCount() == 0) {
            nExitCode = 0;
        }
    }
    port::WaitForWorkerThreads(kWorkerDrainMs);
    return nExitCode;
}
