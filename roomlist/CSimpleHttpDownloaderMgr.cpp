#include "CSimpleHttpDownloaderMgr.h"

#include <cstring>
#include <utility>
#include <vector>

#include "RoomListShape.h"
#include "port/codepage.h"
#include "port/crt.h"

namespace {

constexpr UINT kPollIntervalMs = 500;
constexpr UINT kPollTimerId = 0;

constexpr const wchar_t* kRequestURLFormat =
    L"http://%s/?cmd=GetRoomUserList&roomtype=1&roomid=%u&gameid=%u&groupid=%llu";
constexpr DWORD kRoomId = 0;
constexpr DWORD kGameId = 2104833;
constexpr ULONGLONG kGroupId = 1;

std::wstring AnsiToWide(const char* psz)
{
    const int cch = MultiByteToWideChar(CP_ACP, 0, psz, -1, nullptr, 0);
    if (cch <= 0) {
        return std::wstring();
    }
    std::vector<wchar_t> buffer(static_cast<std::size_t>(cch));
    MultiByteToWideChar(CP_ACP, 0, psz, -1, buffer.data(), cch);
    return std::wstring(buffer.data());
}

// Number text to a number; text that is not a number gives what the
// conversion leaves, as the proxy server's answers are taken as they come.
DWORD ToDWord(const wchar_t* pszText)
{
    DWORD dwValue = 0;
    StrToDWord(pszText, &dwValue);
    return dwValue;
}

}  // namespace

CSimpleHttpDownloaderMgr::CSimpleHttpDownloaderMgr() : CSimpleHttpDownloaderMgr(CProxyServer{}) {}

CSimpleHttpDownloaderMgr::CSimpleHttpDownloaderMgr(CProxyServer proxy)
    : m_spTimer(this), m_pProxyHostEnt(nullptr), m_proxy(std::move(proxy))
{
    m_spTimer->SetCallback(&CSimpleHttpDownloaderMgr::OnPollTimer);
    // The nine headers that carry an answer, in their listed order.
    for (const wchar_t* pszName : g_szQueryName) {
        m_Downloader.AddQueryName(pszName);
    }
}

CSimpleHttpDownloaderMgr::~CSimpleHttpDownloaderMgr()
{
    ZRTimer::EraseTimerCallback(m_spTimer.GetInterface(), kPollTimerId);
    // A tick that still reaches the sink must find nothing to call.
    m_spTimer->ClearCallback();
    // The members go next: the table gives back its references without calling
    // anybody, the downloader waits for its running tasks, the sink is detached.
}

HRESULT CSimpleHttpDownloaderMgr::QueryRoomUserList(IZRCallback* pCallback)
{
    if (!ResolveProxyHost()) {
        return E_FAIL;
    }
    const std::wstring strURL = BuildRequestURL();
    if (strURL.empty()) {
        m_strLastRefusal = L"the game proxy server's address could not be written as text";
        return E_FAIL;
    }
    const DWORD dwTaskIndex = m_Downloader.AddTask(strURL.c_str());
    if (dwTaskIndex == 0) {
        m_strLastRefusal = L"the downloader refused the request: five are open, or no worker could start";
        return E_FAIL;
    }
    if (!AddTaskCallback(dwTaskIndex, pCallback)) {
        m_strLastRefusal = L"the request's task index was still waiting for an answer";
        return E_FAIL;
    }
    ZRTimer::SetInterval(kPollIntervalMs, m_spTimer.GetInterface(), kPollTimerId);
    return S_OK;
}

HRESULT CSimpleHttpDownloaderMgr::OnPollTimer(UINT nTimerId)
{
    if (nTimerId != kPollTimerId) {
        return 0;
    }
    BOOL bSuccess = FALSE;
    const DWORD dwTaskIndex = m_Downloader.GetFinishedTask(bSuccess);
    if (dwTaskIndex == 0) {
        return 0;
    }

    // The entry leaves the table before its requester hears of it: the
    // downloader hands this index out again at once, so a request made from
    // inside the answer may get it and must find the slot free. The call holds
    // its own reference on the sink meanwhile.
    const port::CComRef<IZRCallback> spCallback(FindTaskCallback(dwTaskIndex));
    RemoveTaskCallback(dwTaskIndex);

    m_dwAnsweringTask = dwTaskIndex;
    if (bSuccess) {
        ParseRoomUserList(dwTaskIndex, spCallback.Get());
    } else {
        m_strAnsweringFailure = m_Downloader.DescribeFailedTask(dwTaskIndex);
        m_Downloader.RemoveResult(dwTaskIndex);
        if (spCallback) {
            spCallback->OnCallback(ROOMLIST_CB_FAILED, nullptr);
        }
    }
    m_dwAnsweringTask = 0;
    m_strAnsweringFailure.clear();

    if (m_mapTaskCallback.empty()) {
        ZRTimer::EraseTimerCallback(m_spTimer.GetInterface(), kPollTimerId);
    }
    return 0;
}

port::HttpExchangeTag CSimpleHttpDownloaderMgr::GetAnsweringExchange() const
{
    if (m_dwAnsweringTask == 0) {
        return port::HttpExchangeTag{};
    }
    return port::HttpExchangeTag{&m_Downloader, m_dwAnsweringTask};
}

void CSimpleHttpDownloaderMgr::ParseRoomUserList(DWORD dwTaskIndex, IZRCallback* pCallback)
{
    if (!pCallback) {
        // Left behind, these values would turn up in the answer of a later
        // task with the same index.
        m_Downloader.RemoveResult(dwTaskIndex);
        return;
    }

    port::CComRef<IZRData> spData;
    BuildRoomUserList(m_Downloader.GetResult(dwTaskIndex, L"Result-Num"),
                      m_Downloader.GetResult(dwTaskIndex, L"Result-Uin-List"),
                      m_Downloader.GetResult(dwTaskIndex, L"Result-Nick-List"),
                      m_Downloader.GetResult(dwTaskIndex, L"Result-nextRequestTime"), spData.Receive());
    if (!spData) {
        // No record to hand over: the requester still gets its one answer.
        m_strAnsweringFailure = L"no room user list record could be made of the answer";
        m_Downloader.RemoveResult(dwTaskIndex);
        pCallback->OnCallback(ROOMLIST_CB_FAILED, nullptr);
        return;
    }

    // Added after the answer's own keys, so a requester that reads only
    // those sees the record as it always was.
    spData->SetDWord(CZRBSTR(kRecordKeyHttpStatus), m_Downloader.GetStatus(dwTaskIndex));
    spData->SetString(CZRBSTR(kRecordKeyHttpStatusText), CZRBSTR(m_Downloader.GetStatusText(dwTaskIndex).c_str()));
    // The headers that make the room are judged: one that came again with
    // another value makes the answer no room, whatever its first value says.
    std::wstring strFault;
    for (const wchar_t* pszJudged : {L"Result-Num", L"Result-Uin-List", L"Result-Nick-List"}) {
        std::wstring strAgain;
        if (m_Downloader.CameAgainDifferently(dwTaskIndex, pszJudged, &strAgain)) {
            strFault = L"the answer carried \"" + std::wstring(pszJudged) + L"\" twice with different values: " +
                       CSimpleHttpDownloader::QuoteServerText(m_Downloader.GetResult(dwTaskIndex, pszJudged)) +
                       L", then " +
                       (strAgain.empty() ? std::wstring(L"one that could not be read")
                                         : CSimpleHttpDownloader::QuoteServerText(strAgain));
            break;
        }
    }
    if (strFault.empty()) {
        strFault = DescribeRoomFault(m_Downloader.GetResult(dwTaskIndex, L"Result-Num"),
                                     m_Downloader.GetResult(dwTaskIndex, L"Result-Uin-List"),
                                     m_Downloader.GetResult(dwTaskIndex, L"Result-Nick-List"));
    }
    spData->SetString(CZRBSTR(kRecordKeyAnswerFault), CZRBSTR(strFault.c_str()));

    m_Downloader.RemoveResult(dwTaskIndex);
    pCallback->OnCallback(ROOMLIST_CB_RESULT, spData.Get());
}

std::wstring CSimpleHttpDownloaderMgr::DescribeRoomFault(const std::wstring& strNum, const std::wstring& strUinList,
                                                         const std::wstring& strNickList)
{
    const roomshape::CFinding<wchar_t> finding = roomshape::Examine<wchar_t>(strNum, strUinList, strNickList);
    switch (finding.eFault) {
    case roomshape::EFault::None:
        return std::wstring();
    case roomshape::EFault::BadCount:
        return finding.strOffending.empty()
                   ? std::wstring(L"\"Result-Num\" was missing or empty")
                   : L"\"Result-Num\" was " + CSimpleHttpDownloader::QuoteServerText(finding.strOffending) +
                         L", not a decimal number of 32 bits";
    case roomshape::EFault::BadIdentifier:
        return finding.strOffending.empty()
                   ? std::wstring(L"\"Result-Uin-List\" held an empty identifier")
                   : L"the identifier " + CSimpleHttpDownloader::QuoteServerText(finding.strOffending) +
                         L" in \"Result-Uin-List\" was not a decimal number of 32 bits";
    case roomshape::EFault::ListsDisagree:
        return crt::format(L"\"Result-Uin-List\" held %u users but \"Result-Nick-List\" %u",
                           static_cast<unsigned>(finding.nIdentifiers), static_cast<unsigned>(finding.nNicknames));
    case roomshape::EFault::CountDisagrees:
        return crt::format(L"\"Result-Num\" said %u users but the lists held %u", static_cast<unsigned>(finding.uCount),
                           static_cast<unsigned>(finding.nIdentifiers));
    }
    return std::wstring();
}

HRESULT CSimpleHttpDownloaderMgr::BuildRoomUserList(const std::wstring& strNum, const std::wstring& strUinList,
                                                    const std::wstring& strNickList, const std::wstring& strNextTime,
                                                    IZRData** ppData)
{
    *ppData = nullptr;
    port::CComRef<IZRData> spData;
    Util::Data::CreateZRData(spData.Receive());
    if (!spData) {
        return E_FAIL;
    }

    spData->SetDWord(CZRBSTR(L"Result-Num"), ToDWord(strNum.c_str()));

    CZRStringW strUins = strUinList.c_str();
    CZRStringW strNicks = strNickList.c_str();

    port::CComRef<IZRData> spArray;
    spData->AddArray(CZRBSTR(L"Result_UseList"), spArray.Receive());

    strUins.Trim();
    strNicks.Trim();
    if (strUins != L"null" && spArray) {
        // Wrapped in their separators, both lists read as fields between two
        // separators; the k-th identifier pairs with the k-th nickname, and
        // the shorter list ends the pairing.
        strUins = CZRStringW(L"+") + strUins + L"+";
        strNicks = CZRStringW(L"\"") + strNicks + L"\"";
        int a = 0;
        int b = strUins.Find(L"+", a + 1);
        int c = 0;
        int d = strNicks.Find(L"\"", c + 1);
        while (b >= 0 && d >= 0) {
            const DWORD dwUserID = ToDWord(strUins.Mid(a + 1, b - a - 1));
            port::CComRef<IZRData> spItem;
            spArray->AppendItem(spItem.Receive());
            if (spItem) {
                spItem->SetDWord(CZRBSTR(L"SHD_USERID"), dwUserID);
                spItem->SetString(CZRBSTR(L"SHD_USERNAME"), CZRBSTR(strNicks.Mid(c + 1, d - c - 1)));
            }
            a = b;
            b = strUins.Find(L"+", a + 1);
            c = d;
            d = strNicks.Find(L"\"", c + 1);
        }
    }
    spArray.Reset();

    spData->SetDWord(CZRBSTR(L"Result-nextRequestTime"), ToDWord(strNextTime.c_str()));
    *ppData = spData.Detach();
    return S_OK;
}

BOOL CSimpleHttpDownloaderMgr::ResolveProxyHost()
{
    if (m_pProxyHostEnt) {
        return TRUE;
    }
    const std::string& strHost = m_proxy.strHost;
    if (strHost.empty()) {
        m_strLastRefusal = L"no game proxy server host is set";
        return FALSE;
    }
    ws::hostent* pHostEnt = ws::gethostbyname(strHost.c_str());
    // Only an entry with an IPv4 address is of use; anything else counts as
    // a failed look-up, to be tried again by the next request.
    if (!pHostEnt || pHostEnt->h_length != 4 || !pHostEnt->h_addr_list || !pHostEnt->h_addr_list[0]) {
        // The look-up is bounded by the request deadline: a resolver that
        // does not answer refuses the request as a name that does not resolve.
        const bool bTimedOut = !pHostEnt && GetLastError() == WSATRY_AGAIN;
        m_strLastRefusal = L"the game proxy server host \"" + crt::FromUtf8(strHost) +
                           (bTimedOut ? L"\" did not resolve within the request deadline" : L"\" did not resolve");
        return FALSE;
    }
    m_pProxyHostEnt = pHostEnt;
    m_strProxyPort = AnsiToWide(m_proxy.strPort.c_str());
    return TRUE;
}

std::wstring CSimpleHttpDownloaderMgr::BuildRequestURL() const
{
    ws::in_addr addr{};
    std::memcpy(&addr.s_addr, m_pProxyHostEnt->h_addr_list[0], sizeof addr.s_addr);
    std::wstring strServer = AnsiToWide(ws::inet_ntoa(addr));
    if (strServer.empty()) {
        return std::wstring();
    }
    if (!m_strProxyPort.empty()) {
        strServer += L":" + m_strProxyPort;
    }
    CZRStringW strURL;
    strURL.Format(kRequestURLFormat, strServer.c_str(), kRoomId, kGameId, kGroupId);
    return std::wstring(static_cast<const wchar_t*>(strURL));
}

BOOL CSimpleHttpDownloaderMgr::AddTaskCallback(DWORD dwTaskIndex, IZRCallback* pCallback)
{
    if (m_mapTaskCallback.count(dwTaskIndex) != 0) {
        return FALSE;
    }
    m_mapTaskCallback.try_emplace(dwTaskIndex, pCallback);
    return TRUE;
}

IZRCallback* CSimpleHttpDownloaderMgr::FindTaskCallback(DWORD dwTaskIndex) const
{
    const auto it = m_mapTaskCallback.find(dwTaskIndex);
    return it == m_mapTaskCallback.end() ? nullptr : it->second.Get();
}

BOOL CSimpleHttpDownloaderMgr::RemoveTaskCallback(DWORD dwTaskIndex)
{
    return m_mapTaskCallback.erase(dwTaskIndex) != 0 ? TRUE : FALSE;
}
