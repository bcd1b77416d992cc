// Fetches URLs with HTTP GET on worker threads, one task per URL, and keeps
// only the values of the listed response headers of each answer. The owner
// polls finished tasks from the completion queue.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "CSimpleMsgQueue.h"
#include "port/sync.h"
#include "port/wininet.h"

// Completion record of one task.
struct MsgStruct {
    DWORD dwTaskIndex = 0;
    DWORD bSuccess = 0;
    DWORD dwReserved = 0;
};

using MapInfo = std::map<std::wstring, std::wstring>;
using MapIndex = std::map<DWORD, MapInfo>;

// The response headers that carry a room user list, in the order they are listed.
extern const wchar_t* const g_szQueryName[9];

class CSimpleHttpDownloader : public CSimpleMsgQueue<MsgStruct> {
    friend class SHDMultiTestCases;

public:
    CSimpleHttpDownloader();
    ~CSimpleHttpDownloader() override;

    CSimpleHttpDownloader(const CSimpleHttpDownloader&) = delete;
    CSimpleHttpDownloader& operator=(const CSimpleHttpDownloader&) = delete;

    // Index of the started task, or 0 when refused (limit reached, or no worker
    // thread could be started).
    DWORD AddTask(const wchar_t* pszURL);
    // Index of one finished task, or 0 when none is waiting (bSuccess untouched).
    DWORD GetFinishedTask(BOOL& bSuccess);
    // Waits until a completion is there for GetFinishedTask: TRUE when one
    // is, FALSE when dwTimeoutMs (INFINITE: no limit) ran out first or when
    // no task is running that could still deliver one.
    BOOL WaitFinishedTask(DWORD dwTimeoutMs);

    void AddQueryName(std::wstring strName);
    std::wstring GetResult(DWORD dwTaskIndex, std::wstring strName);
    void RemoveResult(DWORD dwTaskIndex);

private:
    struct DownloadPara {
        CSimpleHttpDownloader* pDownloader;
        std::wstring strURL;
        DWORD dwTaskIndex;
    };

    DWORD AllocTaskIndex();
    static unsigned DownloadThread(void* pPara);
    BOOL SaveResult(DWORD dwTaskIndex, HINTERNET hRequest);
    BOOL QueryHeader(HINTERNET hRequest, std::wstring strName, DWORD dwTaskIndex);

    CRITICAL_SECTION m_csData;
    MapIndex MapResultIndex;
    std::vector<std::wstring> VecQueryName;
    std::map<DWORD, DWORD> MapHInternetIndex;
    DWORD m_dwMaxThreadCount;

    static DWORD s_dwTaskIndex;

public:
    // Test seams: the counter is process-wide, and the stores are otherwise
    // open only to the direct downloader suite.
    static void SetTaskIndexCounterForTest(DWORD value) { s_dwTaskIndex = value; }
    static DWORD TaskIndexCounterForTest() { return s_dwTaskIndex; }
    const std::map<DWORD, DWORD>& HInternetIndexForTest() const { return MapHInternetIndex; }
    const MapIndex& ResultIndexForTest() const { return MapResultIndex; }
    const std::vector<std::wstring>& QueryNamesForTest() const { return VecQueryName; }
    static unsigned RunDownloadThreadForTest(void* pPara) { return DownloadThread(pPara); }
};
