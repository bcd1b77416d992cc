// Sub-tests that drive a downloader directly: two flow tests that fetch one
// answer and read its headers, two logic tests (destruction while busy, the
// limit of running tasks), a memory test over a thousand downloads, and a
// placeholder for a task-index uniqueness test.
#pragma once

#include <string>

#include "CMutliTestCases.h"
#include "CSimpleHttpDownloader.h"
#include "port/types.h"

// The fixed URL that every download of the suite fetches. It is made from the
// test server address in SHD_TEST_SERVER (host[:port]) at start-up; without
// that setting its host is empty and every download fails when the URL is
// cracked.
extern std::wstring g_szTestURL;
// Builds g_szTestURL again from the current environment.
void ReloadTestURL();

// Names of the sub-tests, by sub-test index.
extern const wchar_t* const g_szTestCaseName[6];

class SHDMultiTestCases : public CMutliTestCases<SHDMultiTestCases> {
public:
    explicit SHDMultiTestCases(DWORD dwIndex);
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
    void PrintStoreSizes();
    DWORD GetWorkingSet();
    // Starts one download and polls for it for about ten seconds.
    DWORD DownloadAndWait();
    void ReportFinished();

    CSimpleHttpDownloader m_Downloader;
    BOOL m_bSuccess;
    DWORD m_dwTaskIndex;
    DWORD m_dwDeleteTime;
    DWORD m_dwExcessTaskIndex;
    DWORD m_dwMemoryStart;
    DWORD m_dwMemoryEnd;
};
