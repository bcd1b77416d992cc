// Sub-tests that drive the room user list service end to end: one request
// whose answer is printed (0), and a burst of requests that waits until every
// accepted one has been answered (1).
#pragma once

#include <string>
#include <vector>

#include "CMutliTestCases.h"
#include "CSimpleHttpDownloaderMgr.h"
#include "ICallback.h"
#include "ZRCommon.h"
#include "port/types.h"

class SHDMgrMultiTestCases : public CMutliTestCases<SHDMgrMultiTestCases> {
public:
    explicit SHDMgrMultiTestCases(DWORD dwIndex);
    ~SHDMgrMultiTestCases() override;

    void Init() override;
    SHDMgrMultiTestCases* GetThis() override { return this; }

    BOOL RunRoomUserList();
    BOOL CheckRoomUserList();
    BOOL RunDownloadCount();
    BOOL CheckDownloadCount();

    // Bound into the two callback sinks; the service calls them with
    // ROOMLIST_CB_RESULT and a record, or ROOMLIST_CB_FAILED and none.
    HRESULT OnRoomUserList(LONG nCode, IZRData* pData);
    HRESULT OnDownloadFinished(LONG nCode, IZRData* pData);

    // Answers received by every instance in this process.
    static DWORD GetFinishedCount() { return s_dwFinishedCount; }

private:
    // Ends the run through the manager, when there is one.
    void ReportFinished();

    CSimpleHttpDownloaderMgr m_DownloaderMgr;
    CZRCallbackPtr<SHDMgrMultiTestCases> m_spRoomListCallback;
    CZRCallbackPtr<SHDMgrMultiTestCases> m_spCountCallback;
    DWORD m_dwDownloadCount;
    // Answers of this instance's own burst: the end of its run is the answer
    // that matches its accepted requests, whatever other instances received.
    DWORD m_dwAnswerCount;
    // Answers of the burst that carried a room user list record; a failed
    // download is an answer too, but not a passing one.
    DWORD m_dwResultCount;
    // Sub-test 0 got a room user list record with its user list, as opposed to
    // a refusal or a failed download, which leave the values at 0 as well.
    BOOL m_bRoomListResult;
    // Why the run cannot pass, kept for the check: a refused first request,
    // a failed download, or the first answer that was not a room.
    std::wstring m_strFailure;
    // The exchange whose answer set m_strFailure; no owner when none did.
    port::HttpExchangeTag m_tagFailure;
    std::vector<DWORD> m_vecUserID;
    std::vector<std::wstring> m_vecUserName;
    DWORD m_dwTimeInternal;
    DWORD m_dwRoomUserCount;

    static DWORD s_dwFinishedCount;
};
