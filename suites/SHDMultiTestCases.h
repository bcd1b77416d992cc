// Sub-tests that drive a downloader directly: two flow tests that fetch one
// answer and read its headers, two logic tests (destruction while busy, the
// limit of running tasks), a memory test over a thousand downloads, and a
// placeholder for a task-index uniqueness test.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "CMutliTestCases.h"
#include "CSimpleHttpDownloader.h"
#include "SuiteSettings.h"
#include "port/types.h"

// What the memory sub-test measured, handed to whoever wants to show it
// beyond the console and the log file.
struct CMemoryFigures {
    std::vector<DWORD> vecTime;  // milliseconds of each download, in download order
    // The same downloads on a steady clock, in microseconds: on loopback most
    // take well under the tick count's one millisecond.
    std::vector<DWORD> vecTimeUs;
    DWORD dwMemoryStart = 0;  // working set before the downloads, in bytes
    DWORD dwMemoryEnd = 0;    // working set after them
};
// Called on the thread that runs the memory sub-test, after its log file was
// written and before it reports the end of its run. Empty by default; the
// program sets it before any test case runs.
void SetMemoryFiguresSink(std::function<void(const CMemoryFigures&)> fnSink);

// Names of the sub-tests, by sub-test index.
extern const wchar_t* const g_szTestCaseName[6];

class SHDMultiTestCases : public CMutliTestCases<SHDMultiTestCases> {
    friend class CShdSuiteTestPeer;

public:
    // Every download fetches the fixed URL made from the settings' test server.
    explicit SHDMultiTestCases(DWORD dwIndex, const CSuiteSettings& settings = CSuiteSettings());
    ~SHDMultiTestCases() override = default;

    void Init() override;
    SHDMultiTestCases* GetThis() override { return this; }

private:
    BOOL RunReadMembers();
    BOOL CheckReadMembers();
    BOOL RunQueryResult();
    BOOL CheckQueryResult();
    BOOL RunDestroyBusy();
    BOOL CheckDestroyBusy();
    BOOL RunThreadLimit();
    BOOL CheckThreadLimit();
    BOOL RunMemory();
    BOOL CheckMemory();
    BOOL RunIndexUnique();
    BOOL CheckIndexUnique();

    void PrintTitle();
    // Copies the stores without the downloader's lock: called only while no
    // task of the downloader runs.
    void PrintStoreSizes();
    DWORD GetWorkingSet();
    // Starts one download and polls for it for about ten seconds; says why
    // it did not succeed in m_strNoSuccess.
    DWORD DownloadAndWait();
    void ReportFinished();

    CSimpleHttpDownloader m_Downloader;
    // The fixed URL that every download of the sub-test fetches.
    const std::wstring m_szTestURL;
    const std::wstring m_strTestServer;  // as the settings gave it, for a reason
    const std::wstring m_strMemoryLog;
    BOOL m_bSuccess;
    // Final HTTP status of the answer of sub-tests 0 and 1, 0 when none came,
    // and its reason phrase.
    DWORD m_dwStatus;
    std::wstring m_strStatusText;
    // Why the download of sub-test 0 or 1 did not succeed, for its reason:
    // refused, still pending when the wait ran out, or what the downloader
    // says of the task. Empty when it succeeded.
    std::wstring m_strNoSuccess;
    DWORD m_dwTaskIndex;
    DWORD m_dwJudgedTask = 0;  // the task of sub-test 0's or 1's download, whose answer the check judges
    DWORD m_dwDeleteTime;
    DWORD m_dwExcessTaskIndex;
    DWORD m_dwMemoryStart;
    DWORD m_dwMemoryEnd;
};
