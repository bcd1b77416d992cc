// Fetches URLs with HTTP GET on worker threads, one task per URL, and keeps
// only the values of the listed response headers of each answer. The owner
// polls finished tasks from the completion queue.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "CSimpleMsgQueue.h"
#include "port/owner_thread.h"
#include "port/sync.h"
#include "port/thread.h"
#include "port/thread_annotations.h"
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
    // The direct suite prints the sizes of the stores, by design.
    friend class SHDMultiTestCases;
    friend class CDownloaderTestPeer;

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
    // no task is running that could still deliver one. It sleeps without
    // spinning first.
    BOOL WaitFinishedTask(DWORD dwTimeoutMs);

    void AddQueryName(std::wstring strName);
    std::wstring GetResult(DWORD dwTaskIndex, const std::wstring& strName);
    // Also forgets the task's status.
    void RemoveResult(DWORD dwTaskIndex);

    // HTTP status of the final answer of a collected task (2xx, or a 1xx,
    // 3xx, 4xx or 5xx that the task still reports as success when it carried
    // listed headers), or 0 when no answer came. Kept until RemoveResult, or
    // until a later task with the same index finishes.
    DWORD GetStatus(DWORD dwTaskIndex);
    // The final answer's reason phrase as received ("Not Found"), decoded as
    // header values are; empty when none came. Kept as the status is.
    std::wstring GetStatusText(DWORD dwTaskIndex);
    // Why a collected task got no answer, in words for a reader: the platform
    // call that failed, its error's code and name and what it means
    // ("HttpSendRequest failed with 12002 ERROR_INTERNET_TIMEOUT: the server
    // sent nothing for 30 s"); empty when an answer came. Kept as the status is.
    std::wstring GetFailure(DWORD dwTaskIndex);
    // Whether the task's answer carried the listed header strName again with
    // another value (GetResult keeps the first); the first such other value
    // goes to *pstrAgain. Kept as the status is.
    BOOL CameAgainDifferently(DWORD dwTaskIndex, const std::wstring& strName, std::wstring* pstrAgain = nullptr);

    // Why a task that was collected without success failed, in words for a
    // reader: the failed call (GetFailure), or the answer's status when it
    // was not 2xx, or else the listed headers, none of which it carried.
    std::wstring DescribeFailedTask(DWORD dwTaskIndex);
    // Why an answer with a final status other than 2xx is no success:
    // "the answer's status was 404 "Not Found", not 2xx", the reason phrase
    // quoted as received and cut short, and what the status says where the
    // number alone does not (an interim answer, a redirect not followed, a
    // method the server does not take).
    static std::wstring DescribeStatus(DWORD dwStatus, const std::wstring& strStatusText);
    // Server text in a reason: quoted as received, cut short, so that the
    // reason stays one line of reasonable length.
    static std::wstring QuoteServerText(const std::wstring& strText);

private:
    struct DownloadPara {
        CSimpleHttpDownloader* pDownloader;
        std::wstring strURL;
        DWORD dwTaskIndex;
        port::CWorkerTicket ticket;  // counts the worker until its record is freed
    };

    DWORD AllocTaskIndex() SHD_REQUIRES(s_ownerThread);
    static unsigned WINAPI DownloadThread(void* pPara);
    BOOL SaveResult(DWORD dwTaskIndex, HINTERNET hRequest) SHD_EXCLUDES(m_csData);
    // One answer's capture while SaveResult walks its fields.
    struct CCapture {
        CSimpleHttpDownloader* pThis;
        DWORD dwTaskIndex;
        MapInfo* pInfo;  // the task's values, once a listed name has come
        BOOL bResult;
    };
    // The walk's sink: SaveResult holds m_csData around the whole walk, which
    // the analysis cannot follow through the layer's call.
    static void OnAnswerField(void* pCapture, std::string_view strField,
                              std::string_view strBytes) SHD_NO_THREAD_SAFETY_ANALYSIS;
    void CaptureField(CCapture& capture, std::string_view strField, std::string_view strBytes) SHD_REQUIRES(m_csData);
    std::size_t SpareValueCount() const SHD_REQUIRES(m_csData);
    void SaveStatus(DWORD dwTaskIndex, DWORD dwStatus, std::wstring strStatusText, std::wstring strFailure)
        SHD_EXCLUDES(m_csData);

    CRITICAL_SECTION m_csData;
    MapIndex MapResultIndex SHD_GUARDED_BY(m_csData);
    std::vector<std::wstring> VecQueryName SHD_GUARDED_BY(m_csData);
    // Final HTTP status by task, 0 when the task got no answer.
    std::map<DWORD, DWORD> MapStatusIndex SHD_GUARDED_BY(m_csData);
    // The final answer's reason phrase, and why no answer came, by task.
    std::map<DWORD, std::wstring> MapStatusTextIndex SHD_GUARDED_BY(m_csData);
    std::map<DWORD, std::wstring> MapFailureIndex SHD_GUARDED_BY(m_csData);
    // Listed headers that came again with another value, by task: the name
    // and the first other value.
    std::map<DWORD, std::map<std::wstring, std::wstring>> MapRepeatIndex SHD_GUARDED_BY(m_csData);
    // Owner thread only: tasks started and not yet collected.
    std::map<DWORD, DWORD> MapHInternetIndex;
    DWORD m_dwMaxThreadCount;

    // Nodes that left the stores, kept with the room of their strings for the
    // next tasks' entries: an owner that removes what it has read allocates
    // nothing for the stores once it runs steadily. At most a full set of
    // tasks' worth is kept.
    std::vector<MapInfo::node_type> m_vecSpareValues SHD_GUARDED_BY(m_csData);
    std::vector<MapIndex::node_type> m_vecSpareTasks SHD_GUARDED_BY(m_csData);
    std::vector<std::map<DWORD, DWORD>::node_type> m_vecSpareStatus SHD_GUARDED_BY(m_csData);
    std::vector<std::map<DWORD, std::wstring>::node_type> m_vecSpareTexts SHD_GUARDED_BY(m_csData);
    std::vector<std::map<DWORD, DWORD>::node_type> m_vecSpareStarted;  // the owner thread's, as MapHInternetIndex
    // The capture's own, kept for the same reason: how far each listed name
    // has come in the answer being read, and a repeat's decoded value.
    enum : BYTE { kNameUnseen, kNameCaptured, kNameSettled };
    std::vector<BYTE> m_vecNameState SHD_GUARDED_BY(m_csData);
    std::vector<std::wstring_view> m_vecQueried SHD_GUARDED_BY(m_csData);  // into VecQueryName, for one answer
    std::wstring m_strAgain SHD_GUARDED_BY(m_csData);

    // The next task index to try, shared by every downloader of the process.
    // No lock guards it: every downloader is driven from one thread, the
    // first that starts a task (the program's main thread), and AddTask
    // refuses a task on any other.
    static port::COwnerThread s_ownerThread;
    static DWORD s_dwTaskIndex SHD_GUARDED_BY(s_ownerThread);
};
