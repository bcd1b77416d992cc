#include "SHDMgrMultiTestCases.h"

#include "CSimpleHttpDownloader.h"
#include "JudgedExchange.h"
#include "VerdictReason.h"
#include "port/com_ref.h"
#include "port/crt.h"
#include "port/escape.h"

namespace {
// The most requests one burst of sub-test 1 makes.
constexpr DWORD kMaxBurst = 50;

// Why an answer is not a room user list, empty when it is one: the service
// hands over every answer that carried headers, whatever its status.
std::wstring JudgeAnswer(LONG nCode, IZRData* pData, const CSimpleHttpDownloaderMgr& mgr)
{
    if (nCode != ROOMLIST_CB_RESULT || pData == nullptr) {
        const std::wstring& strFailure = mgr.GetAnsweringFailure();
        return strFailure.empty() ? std::wstring(L"the answer carried no room user list record") : strFailure;
    }
    DWORD dwStatus = 0;
    pData->GetDWord(CZRBSTR(kRecordKeyHttpStatus), &dwStatus);
    BSTR bstrStatusText = nullptr;
    pData->GetString(CZRBSTR(kRecordKeyHttpStatusText), &bstrStatusText);
    BSTR bstrFault = nullptr;
    pData->GetString(CZRBSTR(kRecordKeyAnswerFault), &bstrFault);
    if (!IsSuccessStatus(dwStatus)) {
        return CSimpleHttpDownloader::DescribeStatus(dwStatus,
                                                     bstrStatusText ? std::wstring(bstrStatusText) : std::wstring());
    }
    return bstrFault ? std::wstring(bstrFault) : std::wstring();
}
}  // namespace

DWORD SHDMgrMultiTestCases::s_dwFinishedCount = 0;

SHDMgrMultiTestCases::SHDMgrMultiTestCases(DWORD dwIndex, const CSuiteSettings& settings)
    : CMutliTestCases<SHDMgrMultiTestCases>(dwIndex),
      m_DownloaderMgr(settings.proxy),
      m_spRoomListCallback(this),
      m_spCountCallback(this),
      m_dwDownloadCount(0),
      m_dwAnswerCount(0),
      m_dwResultCount(0),
      m_bRoomListResult(FALSE),
      m_dwTimeInternal(0),
      m_dwRoomUserCount(0)
{
    m_spRoomListCallback->SetCallback(&SHDMgrMultiTestCases::OnRoomUserList);
    m_spCountCallback->SetCallback(&SHDMgrMultiTestCases::OnDownloadFinished);
}

SHDMgrMultiTestCases::~SHDMgrMultiTestCases()
{
    m_spRoomListCallback->ClearCallback();
    m_spCountCallback->ClearCallback();
}

void SHDMgrMultiTestCases::Init()
{
    m_mapRunFunc[0] = &SHDMgrMultiTestCases::RunRoomUserList;
    m_mapCheckFunc[0] = &SHDMgrMultiTestCases::CheckRoomUserList;
    m_mapRunFunc[1] = &SHDMgrMultiTestCases::RunDownloadCount;
    m_mapCheckFunc[1] = &SHDMgrMultiTestCases::CheckDownloadCount;
}

BOOL SHDMgrMultiTestCases::RunRoomUserList()
{
    // A refused request is never answered: the run ends here, and the check
    // prints the values as they are.
    if (FAILED(m_DownloaderMgr.QueryRoomUserList(m_spRoomListCallback.GetInterface()))) {
        m_strFailure = L"the request was refused: " + m_DownloaderMgr.GetLastRefusal();
        ReportFinished();
    }
    return TRUE;
}

BOOL SHDMgrMultiTestCases::CheckRoomUserList()
{
    crt::wprintf(L"m_dwRoomUserCount:%u\n", m_dwRoomUserCount);
    for (DWORD dwUserID : m_vecUserID) {
        crt::wprintf(L"userID:%u\n", dwUserID);
    }
    for (const std::wstring& strName : m_vecUserName) {
        crt::wprintf(L"userName:%s\n", port::EscapeOutsideText(strName).c_str());
    }
    crt::wprintf(L"m_dwTimeInternal:%u\n", m_dwTimeInternal);
    // Zeros and empty lists print alike for an empty room, a refusal, a
    // failed download and an answer that is no room: only a 2xx answer whose
    // count, identifiers and nicknames agree passes.
    if (!m_strFailure.empty()) {
        NoteJudgedExchange(m_tagFailure);
        PrintVerdictReason(m_strFailure);
        return FALSE;
    }
    if (!m_bRoomListResult) {
        PrintVerdictReason(L"the answer's record held no user list");
        return FALSE;
    }
    return TRUE;
}

BOOL SHDMgrMultiTestCases::RunDownloadCount()
{
    // Nothing is collected while the burst runs (polling happens on timer
    // ticks), so it ends at the service's limit of open requests.
    while (m_dwDownloadCount < kMaxBurst) {
        if (FAILED(m_DownloaderMgr.QueryRoomUserList(m_spCountCallback.GetInterface()))) {
            break;
        }
        ++m_dwDownloadCount;
    }
    // With no request accepted no answer will come to end the run.
    if (m_dwDownloadCount == 0) {
        m_strFailure = L"the request was refused: " + m_DownloaderMgr.GetLastRefusal();
        ReportFinished();
    }
    return TRUE;
}

BOOL SHDMgrMultiTestCases::CheckDownloadCount()
{
    crt::wprintf(L"m_dwDownloadCount:%u\n", m_dwDownloadCount);
    if (!m_strFailure.empty()) {
        NoteJudgedExchange(m_tagFailure);
        PrintVerdictReason(m_strFailure);
        return FALSE;
    }
    if (m_dwResultCount != m_dwDownloadCount) {
        PrintVerdictReason(crt::format(L"%u of the %u accepted requests were answered with a room user list",
                                       m_dwResultCount, m_dwDownloadCount));
        return FALSE;
    }
    return TRUE;
}

HRESULT SHDMgrMultiTestCases::OnRoomUserList(LONG nCode, IZRData* pData)
{
    const std::wstring strFailure = JudgeAnswer(nCode, pData, m_DownloaderMgr);
    if (!strFailure.empty() && m_strFailure.empty()) {
        m_strFailure = strFailure;
        m_tagFailure = m_DownloaderMgr.GetAnsweringExchange();
    }
    if (pData) {
        DWORD dwRoomUserCount = 0;
        pData->GetDWord(CZRBSTR(g_szQueryName[0]), &dwRoomUserCount);
        m_dwRoomUserCount = dwRoomUserCount;

        port::CComRef<IZRData> spArray;
        pData->GetArray(CZRBSTR(L"Result_UseList"), spArray.Receive());
        if (spArray) {
            m_bRoomListResult = nCode == ROOMLIST_CB_RESULT ? TRUE : FALSE;
            DWORD dwCount = 0;
            spArray->GetCount(&dwCount);
            for (DWORD i = 0; i < dwCount; ++i) {
                port::CComRef<IZRData> spItem;
                spArray->GetItem(i, spItem.Receive());
                if (!spItem) {
                    continue;
                }
                DWORD dwUserID = 0;
                spItem->GetDWord(CZRBSTR(L"SHD_USERID"), &dwUserID);
                BSTR bstrName = nullptr;
                spItem->GetString(CZRBSTR(L"SHD_USERNAME"), &bstrName);
                m_vecUserID.push_back(dwUserID);
                // A user without a name keeps its place in the list.
                m_vecUserName.push_back(bstrName ? std::wstring(bstrName) : std::wstring());
            }
        }
        pData->GetDWord(CZRBSTR(g_szQueryName[6]), &m_dwTimeInternal);
    }
    ReportFinished();
    return 0;
}

HRESULT SHDMgrMultiTestCases::OnDownloadFinished(LONG nCode, IZRData* pData)
{
    ++s_dwFinishedCount;
    ++m_dwAnswerCount;
    const std::wstring strFailure = JudgeAnswer(nCode, pData, m_DownloaderMgr);
    if (strFailure.empty()) {
        ++m_dwResultCount;
    } else if (m_strFailure.empty()) {
        m_strFailure = crt::format(L"answer %u of the burst: ", m_dwAnswerCount) + strFailure;
        m_tagFailure = m_DownloaderMgr.GetAnsweringExchange();
    }
    if (m_dwAnswerCount == m_dwDownloadCount) {
        ReportFinished();
    }
    return 0;
}

void SHDMgrMultiTestCases::ReportFinished()
{
    if (m_pCallBack) {
        m_pCallBack->OnTestCaseFinished();
    }
}
