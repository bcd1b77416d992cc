#include "CSimpleHttpDownloader.h"

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "HeaderValueText.h"
#include "port/answer_fields.h"
#include "port/ascii.h"
#include "port/crt.h"
#include "port/http_exchange.h"
#include "port/internet_handle.h"
#include "port/msgbox.h"
#include "port/psapi.h"
#include "port/thread.h"

const wchar_t* const g_szQueryName[9] = {
    L"Result-Num",              // 0
    L"Result-Uin-List",         // 1
    L"Result-Nick-List",        // 2
    L"Result-RoomType",         // 3
    L"Result-RoomID",           // 4
    L"Result-GroupID",          // 5
    L"Result-nextRequestTime",  // 6
    L"User-ReturnCode",         // 7
    L"CurTime",                 // 8
};

port::COwnerThread CSimpleHttpDownloader::s_ownerThread;
DWORD CSimpleHttpDownloader::s_dwTaskIndex = 1;

namespace {

// The request's method, spelled as it always was.
constexpr const wchar_t* kRequestVerb = L"Get";

// Room of the buffers that receive the host name and the path of a URL.
constexpr DWORD kUrlPartChars = 256;
// First room of the buffer that the reason phrase comes back in, in bytes of
// 2-byte characters as HttpQueryInfoW counts them: most phrases fit, and a
// longer one is asked for again in a buffer of the size reported.
constexpr DWORD kHeaderBufferBytes = 256;
constexpr DWORD kBytesPerHeaderChar = 2;
// A listed name this long or longer is never looked for: the platform's query
// carried the name in the 128-character buffer its value came back in, with
// room left for the terminator.
constexpr std::size_t kMaxNameChars = 127;

void ShowError(const std::wstring& strText)
{
    MessageBoxW(nullptr, strText.c_str(), nullptr, MB_OK);
}

// "HttpSendRequest failed with 12029 ERROR_INTERNET_CANNOT_CONNECT: the
// server could not be reached ...": the call, the error's code and name, and
// what it means, as far as the layer knows them.
std::wstring DescribeCallFailure(const wchar_t* pszCall, DWORD dwError, port::EHttpTimeout eTimeout)
{
    std::wstring strText = crt::format(L"%s failed with %u", pszCall, dwError);
    const char* pszName = port::HttpErrorName(dwError);
    if (*pszName != '\0') {
        strText += L" " + crt::FromUtf8(pszName);
    }
    const std::wstring strMeaning = port::DescribeHttpError(dwError, eTimeout);
    if (!strMeaning.empty()) {
        strText += L": " + strMeaning;
    }
    return strText;
}

// The final answer's reason phrase, decoded as a header value is; empty
// when the platform has none to give.
std::wstring QueryStatusText(HINTERNET hRequest)
{
    // On the stack, where nearly every phrase fits.
    wchar_t szFirst[kHeaderBufferBytes / kBytesPerHeaderChar + 1] = {};
    std::vector<wchar_t> vecLonger;
    wchar_t* pBuffer = szFirst;
    DWORD dwLength = kHeaderBufferBytes;
    if (!HttpQueryInfoW(hRequest, HTTP_QUERY_STATUS_TEXT, pBuffer, &dwLength, nullptr)) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || dwLength <= kHeaderBufferBytes) {
            return std::wstring();
        }
        vecLonger.assign(dwLength / kBytesPerHeaderChar + 1, L'\0');
        pBuffer = vecLonger.data();
        dwLength = static_cast<DWORD>(vecLonger.size() - 1) * kBytesPerHeaderChar;
        if (!HttpQueryInfoW(hRequest, HTTP_QUERY_STATUS_TEXT, pBuffer, &dwLength, nullptr)) {
            return std::wstring();
        }
    }
    std::wstring strText;
    return DecodeHeaderValue(pBuffer, strText) ? strText : std::wstring(pBuffer);
}

// The listed name as the platform's query saw it: up to its first zero.
std::wstring_view QueriedName(const std::wstring& strName)
{
    return std::wstring_view(strName).substr(0, strName.find(L'\0'));
}

// The value slot of key in map, made from a spare node when there is one, so
// that a store that keeps its spares allocates nothing in its steady state.
// One look-up finds the key or the place where it goes.
template <typename Map, typename Key>
typename Map::mapped_type& Slot(Map& map, std::vector<typename Map::node_type>& vecSpare, const Key& key)
{
    const auto it = map.lower_bound(key);
    if (it != map.end() && !map.key_comp()(key, it->first)) {
        return it->second;
    }
    if (vecSpare.empty()) {
        return map.emplace_hint(it, key, typename Map::mapped_type())->second;
    }
    typename Map::node_type node = std::move(vecSpare.back());
    vecSpare.pop_back();
    node.key() = key;  // a kept string takes the name in its own room
    return map.insert(it, std::move(node))->second;
}

// Keeps a node that leaves a store for a later entry, up to uMax of them.
template <typename Node>
void Spare(std::vector<Node>& vecSpare, Node node, std::size_t uMax)
{
    if (node && vecSpare.size() < uMax) {
        vecSpare.push_back(std::move(node));
    }
}

}  // namespace

CSimpleHttpDownloader::CSimpleHttpDownloader() : m_dwMaxThreadCount(5)
{
    InitializeCriticalSection(&m_csData);
}

CSimpleHttpDownloader::~CSimpleHttpDownloader()
{
    // Every started worker still pushes into this object, so it may not go
    // away before the last completion is in. The wait sleeps between
    // completions: a peer that holds a task for a minute costs no processor
    // time.
    while (!MapHInternetIndex.empty()) {
        BOOL bSuccess = FALSE;
        if (GetFinishedTask(bSuccess) == 0) {
            WaitFinishedTask(INFINITE);
        }
    }
    DeleteCriticalSection(&m_csData);
}

DWORD CSimpleHttpDownloader::AllocTaskIndex()
{
    for (;;) {
        // 0 says "no task" to every caller, so a wrapped counter starts over at 1.
        if (s_dwTaskIndex == 0) {
            s_dwTaskIndex = 1;
        }
        if (MapHInternetIndex.find(s_dwTaskIndex) == MapHInternetIndex.end()) {
            return s_dwTaskIndex;
        }
        ++s_dwTaskIndex;
    }
}

DWORD CSimpleHttpDownloader::AddTask(const wchar_t* pszURL)
{
    // Finished but uncollected tasks still count: their completions are
    // waiting in the queue.
    if (MapHInternetIndex.size() >= m_dwMaxThreadCount) {
        return 0;
    }
    if (!s_ownerThread.IsCurrent()) {
        // The task index counter is every downloader's and has no lock: a
        // second thread would race the first for it.
        MessageBoxW(nullptr, L"s_dwTaskIndex belongs to another thread", L"warning:addtask", MB_OK);
        return 0;
    }

    const DWORD dwTaskIndex = AllocTaskIndex();
    auto* pPara = new DownloadPara{this, pszURL != nullptr ? std::wstring(pszURL) : std::wstring(), dwTaskIndex, {}};

    unsigned uThreadId = 0;
    const UINT_PTR hThread = _beginthreadex(nullptr, 0, &CSimpleHttpDownloader::DownloadThread, pPara, 0, &uThreadId);
    if (hThread == 0) {
        // No worker will ever complete this task: an index recorded now would
        // keep the destructor waiting for ever.
        delete pPara;
        return 0;
    }
    // The worker runs detached; a handle kept open would outlive it, one per task.
    CloseHandle(reinterpret_cast<HANDLE>(hThread));

    Slot(MapHInternetIndex, m_vecSpareStarted, dwTaskIndex) = uThreadId;
    return dwTaskIndex;
}

DWORD CSimpleHttpDownloader::GetFinishedTask(BOOL& bSuccess)
{
    if (IsEmpty()) {
        return 0;
    }

    // Only the owner pops, so the record seen by IsEmpty is still there.
    const MsgStruct msg = PopMsg();
    bSuccess = msg.bSuccess == 1 ? TRUE : FALSE;

    const auto it = MapHInternetIndex.find(msg.dwTaskIndex);
    if (it != MapHInternetIndex.end()) {
        Spare(m_vecSpareStarted, MapHInternetIndex.extract(it), m_dwMaxThreadCount);
    } else {
        ShowError(crt::format(L"Update TaskIndex:%u Missing ", msg.dwTaskIndex));
    }
    return msg.dwTaskIndex;
}

BOOL CSimpleHttpDownloader::WaitFinishedTask(DWORD dwTimeoutMs)
{
    // With no task running nothing can arrive but what is already queued: a
    // wait would never end.
    if (MapHInternetIndex.empty()) {
        return IsEmpty() ? FALSE : TRUE;
    }
    // The owner sleeps at once. A spin would catch the completion of a
    // loopback exchange a wake-up sooner, but it burns a processor for as
    // long as the exchange takes, on every wait, and the owner (the main
    // thread, with its timers and its pump) has better uses for one; the
    // worker's side of the hand-over, which waits far shorter, spins.
    return WaitMsg(dwTimeoutMs, 0);
}

unsigned WINAPI CSimpleHttpDownloader::DownloadThread(void* pPara)
{
    if (pPara == nullptr) {
        ShowError(L"DownloadThread pPara is NULL");
        return 0;
    }

    // The worker owns its record from here on and frees it on every path.
    std::unique_ptr<DownloadPara> spPara(static_cast<DownloadPara*>(pPara));
    CSimpleHttpDownloader* pDownloader = spPara->pDownloader;
    const DWORD dwTaskIndex = spPara->dwTaskIndex;
    // Names the task in what the HTTP layer records of its exchanges.
    const port::CHttpExchangeTagScope exchangeTag(port::HttpExchangeTag{pDownloader, dwTaskIndex});

    // The handles are closed before the completion is queued: a collected
    // task holds no handle any more. The connection under them is the HTTP
    // layer's to close, as a system's HTTP layer keeps its own.
    CInternetHandle hInternet;
    CInternetHandle hConnect;
    CInternetHandle hRequest;
    auto closeHandles = [&] {
        hRequest.Reset();
        hConnect.Reset();
        hInternet.Reset();
    };
    // The error code is put into the text by the caller, before any handle is
    // closed, since closing may overwrite it. A status left by an earlier task
    // with this index must not pass for this one's. After PushMsg the owner
    // may collect the task and destroy the downloader at once, so a box is
    // shown only after the push and nothing of the downloader is touched
    // afterwards.
    auto failWith = [&](const std::wstring& strBox, std::wstring strFailure) {
        closeHandles();
        pDownloader->SaveStatus(dwTaskIndex, 0, std::wstring(), std::move(strFailure));
        pDownloader->PushMsg(MsgStruct{dwTaskIndex, 0, 0});
        ShowError(strBox);
        return 0u;
    };
    // The box says what it always said; the reason a reader gets says more.
    auto fail = [&](const wchar_t* pszCall, DWORD dwError, port::EHttpTimeout eTimeout = port::EHttpTimeout::kNone) {
        return failWith(crt::format(L"%s ErrorCode:%u", pszCall, dwError),
                        DescribeCallFailure(pszCall, dwError, eTimeout));
    };

    if (spPara->strURL.empty()) {
        return failWith(L"DownloadThread URL is NULL", L"the task's URL was empty");
    }

    wchar_t szHostName[kUrlPartChars] = {};
    wchar_t szUrlPath[kUrlPartChars] = {};
    URL_COMPONENTSW urlComponents = {};
    urlComponents.dwStructSize = sizeof(urlComponents);
    urlComponents.lpszHostName = szHostName;
    urlComponents.dwHostNameLength = kUrlPartChars;
    urlComponents.lpszUrlPath = szUrlPath;
    urlComponents.dwUrlPathLength = kUrlPartChars;
    if (!InternetCrackUrlW(spPara->strURL.c_str(), 0, ICU_ESCAPE, &urlComponents)) {
        return fail(L"InternetCrackUrl", GetLastError());
    }

    hInternet.Reset(InternetOpenW(L"Orvantel", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    if (!hInternet) {
        return fail(L"InternetOpen", GetLastError());
    }

    hConnect.Reset(InternetConnectW(hInternet.Get(), szHostName, urlComponents.nPort, nullptr, nullptr,
                                    INTERNET_SERVICE_HTTP, 0, 0));
    if (!hConnect) {
        return fail(L"InternetConnect", GetLastError());
    }

    hRequest.Reset(HttpOpenRequestW(hConnect.Get(), kRequestVerb, szUrlPath, nullptr, nullptr, nullptr, 0, 0));
    if (!hRequest) {
        return fail(L"HttpOpenRequest", GetLastError());
    }

    if (!port::SendHttpRequest(hInternet.Get(), hConnect.Get(), hRequest)) {
        const DWORD dwError = GetLastError();
        return fail(L"HttpSendRequest", dwError, port::LastHttpTimeout());
    }

    // The values and the status are stored before the completion is queued,
    // so an owner that has collected the task sees all of them. A 404 that
    // carried listed headers is still a success here, as the platform reports
    // it; the status lets an owner judge the answer itself.
    DWORD dwStatus = 0;
    DWORD dwStatusLength = sizeof(dwStatus);
    if (!HttpQueryInfoW(hRequest.Get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &dwStatus, &dwStatusLength,
                        nullptr)) {
        dwStatus = 0;
    }
    pDownloader->SaveStatus(dwTaskIndex, dwStatus, QueryStatusText(hRequest.Get()), std::wstring());
    const BOOL bSaved = pDownloader->SaveResult(dwTaskIndex, hRequest.Get());

    closeHandles();

    pDownloader->PushMsg(MsgStruct{dwTaskIndex, bSaved ? 1u : 0u, 0});
    return 0;
}

void CSimpleHttpDownloader::SaveStatus(DWORD dwTaskIndex, DWORD dwStatus, std::wstring strStatusText,
                                       std::wstring strFailure)
{
    CCritSecLock lock(m_csData);
    Slot(MapStatusIndex, m_vecSpareStatus, dwTaskIndex) = dwStatus;
    Slot(MapStatusTextIndex, m_vecSpareTexts, dwTaskIndex) = std::move(strStatusText);
    Slot(MapFailureIndex, m_vecSpareTexts, dwTaskIndex) = std::move(strFailure);
    // Called once per task, before its headers: what an earlier task with
    // this index noted must not stand for this one.
    MapRepeatIndex.erase(dwTaskIndex);
}

BOOL CSimpleHttpDownloader::SaveResult(DWORD dwTaskIndex, HINTERNET hRequest)
{
    // Held across the whole answer, so that an owner never sees half of it.
    CCritSecLock lock(m_csData);
    // One pass over the answer's fields for every listed name at once. Each
    // name is cut to what the platform's query would have looked for once
    // per answer, not once per field; one that is never looked for is empty.
    m_vecNameState.assign(VecQueryName.size(), kNameUnseen);
    m_vecQueried.resize(VecQueryName.size());
    for (std::size_t i = 0; i < VecQueryName.size(); ++i) {
        const std::wstring& strName = VecQueryName[i];
        m_vecQueried[i] = strName.length() > kMaxNameChars ? std::wstring_view() : QueriedName(strName);
    }
    CCapture capture{this, dwTaskIndex, nullptr, FALSE};
    port::ForEachAnswerField(hRequest, &CSimpleHttpDownloader::OnAnswerField, &capture);
    return capture.bResult;
}

void CSimpleHttpDownloader::OnAnswerField(void* pCapture, std::string_view strField, std::string_view strBytes)
{
    auto& capture = *static_cast<CCapture*>(pCapture);
    capture.pThis->CaptureField(capture, strField, strBytes);
}

void CSimpleHttpDownloader::CaptureField(CCapture& capture, std::string_view strField, std::string_view strBytes)
{
    // Each name's first occurrence is its value. A later one that says
    // otherwise leaves it so, but is noted with what it said: an answer that
    // contradicts itself must not pass for the one it says first. A name
    // listed twice is looked for twice, as the list says.
    for (std::size_t i = 0; i < m_vecQueried.size(); ++i) {
        const std::wstring_view strQueried = m_vecQueried[i];
        // The length first: nearly every pair differs in it.
        if (strQueried.size() != strField.size() || strQueried.empty() || m_vecNameState[i] == kNameSettled ||
            !port::EqualsNoCaseAscii(strField, strQueried)) {
            continue;
        }
        BYTE& state = m_vecNameState[i];
        const std::wstring& strName = VecQueryName[i];
        if (state == kNameUnseen) {
            if (capture.pInfo == nullptr) {
                capture.pInfo = &Slot(MapResultIndex, m_vecSpareTasks, capture.dwTaskIndex);
            }
            DecodeHeaderBytes(strBytes, Slot(*capture.pInfo, m_vecSpareValues, strName));
            state = kNameCaptured;
            capture.bResult = TRUE;
            continue;
        }
        // The stored value is the decoded first occurrence.
        DecodeHeaderBytes(strBytes, m_strAgain);
        if (m_strAgain != capture.pInfo->find(strName)->second) {
            MapRepeatIndex[capture.dwTaskIndex].emplace(strName, m_strAgain);
            state = kNameSettled;
        }
    }
}

std::size_t CSimpleHttpDownloader::SpareValueCount() const
{
    return VecQueryName.size() * m_dwMaxThreadCount;
}

void CSimpleHttpDownloader::AddQueryName(std::wstring strName)
{
    CCritSecLock lock(m_csData);
    VecQueryName.push_back(std::move(strName));
}

std::wstring CSimpleHttpDownloader::GetResult(DWORD dwTaskIndex, const std::wstring& strName)
{
    CCritSecLock lock(m_csData);
    const auto itTask = MapResultIndex.find(dwTaskIndex);
    if (itTask == MapResultIndex.end()) {
        return std::wstring();
    }
    const auto itName = itTask->second.find(strName);
    return itName != itTask->second.end() ? itName->second : std::wstring();
}

void CSimpleHttpDownloader::RemoveResult(DWORD dwTaskIndex)
{
    CCritSecLock lock(m_csData);
    // The nodes, and the room of their strings, wait for the next tasks.
    MapIndex::node_type task = MapResultIndex.extract(dwTaskIndex);
    if (task) {
        MapInfo& info = task.mapped();
        while (!info.empty()) {
            Spare(m_vecSpareValues, info.extract(info.begin()), SpareValueCount());
        }
        Spare(m_vecSpareTasks, std::move(task), m_dwMaxThreadCount);
    }
    Spare(m_vecSpareStatus, MapStatusIndex.extract(dwTaskIndex), m_dwMaxThreadCount);
    Spare(m_vecSpareTexts, MapStatusTextIndex.extract(dwTaskIndex), 2 * m_dwMaxThreadCount);
    Spare(m_vecSpareTexts, MapFailureIndex.extract(dwTaskIndex), 2 * m_dwMaxThreadCount);
    MapRepeatIndex.erase(dwTaskIndex);
}

BOOL CSimpleHttpDownloader::CameAgainDifferently(DWORD dwTaskIndex, const std::wstring& strName,
                                                 std::wstring* pstrAgain)
{
    CCritSecLock lock(m_csData);
    const auto itTask = MapRepeatIndex.find(dwTaskIndex);
    if (itTask == MapRepeatIndex.end()) {
        return FALSE;
    }
    const auto itName = itTask->second.find(strName);
    if (itName == itTask->second.end()) {
        return FALSE;
    }
    if (pstrAgain != nullptr) {
        *pstrAgain = itName->second;
    }
    return TRUE;
}

std::wstring CSimpleHttpDownloader::QuoteServerText(const std::wstring& strText)
{
    constexpr std::size_t kMaxQuoted = 40;
    if (strText.size() <= kMaxQuoted) {
        return L"\"" + strText + L"\"";
    }
    return L"\"" + strText.substr(0, kMaxQuoted) + L"...\"";
}

std::wstring CSimpleHttpDownloader::DescribeStatus(DWORD dwStatus, const std::wstring& strStatusText)
{
    std::wstring strText = crt::format(L"the answer's status was %u", dwStatus);
    if (!strStatusText.empty()) {
        strText += L" " + QuoteServerText(strStatusText);
    }
    strText += L", not 2xx";
    if (dwStatus >= 100 && dwStatus <= 199) {
        strText += L": an interim answer alone";
    } else if (dwStatus >= 300 && dwStatus <= 399) {
        strText += L": a redirect that was not followed";
    } else if (dwStatus == 405 || dwStatus == 501) {
        // The method goes out as it was always spelled, and HTTP methods
        // are case-sensitive: a strict server does not know it.
        strText += crt::format(L": the server does not take the request's method \"%s\"", kRequestVerb);
    }
    return strText;
}

std::wstring CSimpleHttpDownloader::DescribeFailedTask(DWORD dwTaskIndex)
{
    std::wstring strFailure = GetFailure(dwTaskIndex);
    if (!strFailure.empty()) {
        return strFailure;
    }
    const DWORD dwStatus = GetStatus(dwTaskIndex);
    if (dwStatus == 0) {
        return L"the answer's status could not be read, and it carried none of the listed headers";
    }
    if (dwStatus < 200 || dwStatus > 299) {
        return DescribeStatus(dwStatus, GetStatusText(dwTaskIndex));
    }
    std::wstring strNames;
    {
        CCritSecLock lock(m_csData);
        for (const std::wstring& strName : VecQueryName) {
            strNames += (strNames.empty() ? L"\"" : L", \"") + strName + L"\"";
        }
    }
    return crt::format(L"the answer (status %u) carried none of the listed headers: ", dwStatus) + strNames;
}

std::wstring CSimpleHttpDownloader::GetStatusText(DWORD dwTaskIndex)
{
    CCritSecLock lock(m_csData);
    const auto it = MapStatusTextIndex.find(dwTaskIndex);
    return it != MapStatusTextIndex.end() ? it->second : std::wstring();
}

std::wstring CSimpleHttpDownloader::GetFailure(DWORD dwTaskIndex)
{
    CCritSecLock lock(m_csData);
    const auto it = MapFailureIndex.find(dwTaskIndex);
    return it != MapFailureIndex.end() ? it->second : std::wstring();
}

DWORD CSimpleHttpDownloader::GetStatus(DWORD dwTaskIndex)
{
    CCritSecLock lock(m_csData);
    const auto it = MapStatusIndex.find(dwTaskIndex);
    return it != MapStatusIndex.end() ? it->second : 0;
}
