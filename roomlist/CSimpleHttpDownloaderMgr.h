// The room user list service: asks the game proxy server for the users of a
// room, polls its own downloader from a 500 ms timer and answers each accepted
// request exactly once through the requester's callback sink.
#pragma once

#include <map>
#include <string>

#include "CSimpleHttpDownloader.h"
#include "ICallback.h"
#include "ITimer.h"
#include "ZRCommon.h"
#include "port/com_ref.h"
#include "port/http_exchange.h"
#include "port/types.h"
#include "port/winsock.h"

// Codes of IZRCallback::OnCallback: a record came back, or the download failed
// (no record).
constexpr LONG ROOMLIST_CB_RESULT = -2;
constexpr LONG ROOMLIST_CB_FAILED = -3;

// Where a manager sends its requests: a host name or dotted address that the
// program has already checked, and the port text that follows the address in
// the request URL. An empty host means none is set (every request is refused);
// an empty port means none is given.
struct CProxyServer {
    std::string strHost;
    std::string strPort;
};

class CSimpleHttpDownloaderMgr {
    friend class CRoomListTestPeer;

public:
    // Without a proxy server every request is refused.
    CSimpleHttpDownloaderMgr();
    explicit CSimpleHttpDownloaderMgr(CProxyServer proxy);
    // Pending requests are dropped without an answer.
    ~CSimpleHttpDownloaderMgr();

    CSimpleHttpDownloaderMgr(const CSimpleHttpDownloaderMgr&) = delete;
    CSimpleHttpDownloaderMgr& operator=(const CSimpleHttpDownloaderMgr&) = delete;

    // S_OK when the request was accepted: pCallback (may be null) then gets
    // exactly one OnCallback from a later timer tick on this thread. E_FAIL
    // when the proxy host is not set or not resolvable, or when five requests
    // are already open; a refused request is never answered.
    HRESULT QueryRoomUserList(IZRCallback* pCallback);
    // Why the last refused QueryRoomUserList was refused, in words for a
    // reader; empty while none was. Holds the host setting as given.
    const std::wstring& GetLastRefusal() const { return m_strLastRefusal; }

    // The timer sink's target: handles at most one finished download per tick.
    HRESULT OnPollTimer(UINT nTimerId);
    // The exchange behind the answer that a requester is being called back
    // with; a tag without an owner outside such a call.
    port::HttpExchangeTag GetAnsweringExchange() const;
    // Why the answer that a requester is being called back with
    // ROOMLIST_CB_FAILED carries no record, in words for a reader (the
    // downloader's account of the task); empty outside such a call.
    const std::wstring& GetAnsweringFailure() const { return m_strAnsweringFailure; }

    // The room user list record made from the answer's header values: keys
    // "Result-Num", "Result_UseList" (items "SHD_USERID", "SHD_USERNAME") and
    // "Result-nextRequestTime", in that order. *ppData carries one reference;
    // null with E_FAIL when no record could be made.
    static HRESULT BuildRoomUserList(const std::wstring& strNum, const std::wstring& strUinList,
                                     const std::wstring& strNickList, const std::wstring& strNextTime,
                                     IZRData** ppData);

    // Why an answer's header texts are not a room (see RoomListShape.h), in
    // words for a reader with the server's text quoted as received (and cut
    // short); empty when they are one.
    static std::wstring DescribeRoomFault(const std::wstring& strNum, const std::wstring& strUinList,
                                          const std::wstring& strNickList);

private:
    void ParseRoomUserList(DWORD dwTaskIndex, IZRCallback* pCallback);
    // Looks the proxy host up once; false while it is unset or unresolvable.
    BOOL ResolveProxyHost();
    std::wstring BuildRequestURL() const;

    BOOL AddTaskCallback(DWORD dwTaskIndex, IZRCallback* pCallback);
    IZRCallback* FindTaskCallback(DWORD dwTaskIndex) const;
    BOOL RemoveTaskCallback(DWORD dwTaskIndex);

    CZRTimerCallbackPtr<CSimpleHttpDownloaderMgr> m_spTimer;
    CSimpleHttpDownloader m_Downloader;
    // One counted reference on each requester's sink, given back when the
    // entry leaves the table or the table goes.
    std::map<DWORD, port::CComRef<IZRCallback>> m_mapTaskCallback;
    // The resolver's storage, kept for the manager's life once a look-up succeeded.
    ws::hostent* m_pProxyHostEnt;
    // The proxy server's port as the URL carries it, set with the look-up;
    // empty when none was given.
    std::wstring m_strProxyPort;
    std::wstring m_strLastRefusal;
    DWORD m_dwAnsweringTask = 0;         // the task whose requester is being called, else 0
    std::wstring m_strAnsweringFailure;  // why that answer has no record, when it has none
    const CProxyServer m_proxy;
};

// Keys that the service adds to every room user list record after the three
// of the answer: the final HTTP status of the answer, and why its header texts
// are not a room (empty when they are; a judged header that came again with
// another value makes it none). The service hands over every answer
// that carried headers, whatever its status and shape; a requester that
// judges answers reads these.
inline constexpr const wchar_t* kRecordKeyHttpStatus = L"SHD_HTTPSTATUS";
// The final answer's reason phrase, as received.
inline constexpr const wchar_t* kRecordKeyHttpStatusText = L"SHD_HTTPSTATUSTEXT";
inline constexpr const wchar_t* kRecordKeyAnswerFault = L"SHD_ANSWERFAULT";
