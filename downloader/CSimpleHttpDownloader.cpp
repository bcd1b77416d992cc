#include "CSimpleHttpDownloader.h"

#include <memory>
#include <utility>
#include <vector>

#include "HeaderValueText.h"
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
// First room of the buffer that carries a header name in and its value out,
// in bytes of 2-byte characters as HttpQueryInfoW counts them: most values
// fit, and a longer one is asked for again in a buffer of the size reported.
constexpr DWORD kHeaderBufferBytes = 256;
constexpr DWORD kBytesPerHeaderChar = 2;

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
    std::vector<wchar_t> vecBuffer(kHeaderBufferBytes / kBytesPerHeaderChar, L'\0');
    DWORD dwLength = kHeaderBufferBytes;
    if (!HttpQueryInfoW(hRequest, HTTP_QUERY_STATUS_TEXT, vecBuffer.data(), &dwLength, nullptr)) {
        const DWORD dwOffered = static_cast<DWORD>(vecBuffer.size()) * kBytesPerHeaderChar;
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || dwLength <= dwOffered) {
            return std::wstring();
        }
        vecBuffer.assign(dwLength / kBytesPerHeaderChar + 1, L'\0');
        dwLength = static_cast<DWORD>(vecBuffer.size()) * kBytesPerHeaderChar;
        if (!HttpQueryInfoW(hRequest, HTTP_QUERY_STATUS_TEXT, vecBuffer.data(), &dwLength, nullptr)) {
            return std::wstring();
        }
    }
    vecBuffer.back() = L'\0';
    std::wstring strText;
    return DecodeHeaderValue(vecBuffer.data(), strText) ? strText : std::wstring(vecBuffer.data());
}

// The dwHeaderIndex-th occurrence (0: the first) of a header, decoded. Most
// values fit the buffer on the stack; one that does not is reported with the
// room it needs, terminator included, and the answer is already in, so a
// second call with that room gets it whole. The layer bounds one answer's
// header block, and with it the room it can ask for. The caller has checked
// that the name leaves room for its terminator in the first buffer.
enum class EHeaderRead { kRead, kAbsent, kUnreadable };
EHeaderRead ReadHeader(HINTERNET hRequest, const std::wstring& strName, DWORD dwHeaderIndex, std::wstring& strValue)
{
    wchar_t szFirst[kHeaderBufferBytes / kBytesPerHeaderChar];
    std::vector<wchar_t> vecLonger;
    wchar_t* pBuffer = szFirst;
    DWORD dwBufferLength = kHeaderBufferBytes;
    for (;;) {
        // The name goes in the buffer the value comes back in.
        strName.copy(pBuffer, strName.length());
        pBuffer[strName.length()] = L'\0';
        const DWORD dwOfferedLength = dwBufferLength;
        DWORD dwIndex = dwHeaderIndex;
        if (HttpQueryInfoW(hRequest, HTTP_QUERY_CUSTOM, pBuffer, &dwBufferLength, &dwIndex)) {
            break;
        }
        // Anything but a request for more room than was offered is final.
        const DWORD dwError = GetLastError();
        if (dwError != ERROR_INSUFFICIENT_BUFFER || dwBufferLength <= dwOfferedLength) {
            return dwError == ERROR_HTTP_HEADER_NOT_FOUND ? EHeaderRead::kAbsent : EHeaderRead::kUnreadable;
        }
        vecLonger.assign(dwBufferLength / kBytesPerHeaderChar, L'\0');
        pBuffer = vecLonger.data();
    }
    return DecodeHeaderValue(pBuffer, strValue) ? EHeaderRead::kRead : EHeaderRead::kUnreadable;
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

    MapHInternetIndex[dwTaskIndex] = uThreadId;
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
        MapHInternetIndex.erase(it);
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
    // A task is running, so a completion is on its way and a short spin
    // before sleeping is well spent.
    return WaitMsg(dwTimeoutMs);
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
    // task holds nothing of the platform any more.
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
    MapStatusIndex[dwTaskIndex] = dwStatus;
    MapStatusTextIndex[dwTaskIndex] = std::move(strStatusText);
    MapFailureIndex[dwTaskIndex] = std::move(strFailure);
    // Called once per task, before its headers: what an earlier task with
    // this index noted must not stand for this one.
    MapRepeatIndex.erase(dwTaskIndex);
}

BOOL CSimpleHttpDownloader::SaveResult(DWORD dwTaskIndex, HINTERNET hRequest)
{
    // Held across the whole answer, so that an owner never sees half of it.
    CCritSecLock lock(m_csData);
    BOOL bResult = FALSE;
    for (const std::wstring& strName : VecQueryName) {
        if (QueryHeader(hRequest, strName, dwTaskIndex)) {
            bResult = TRUE;
        }
    }
    return bResult;
}

BOOL CSimpleHttpDownloader::QueryHeader(HINTERNET hRequest, const std::wstring& strName, DWORD dwTaskIndex)
{
    // The name travels in the same buffer as the value and has to leave room
    // for its terminator.
    if (strName.length() * 2 >= 255) {
        return FALSE;
    }

    std::wstring strValue;
    if (ReadHeader(hRequest, strName, 0, strValue) != EHeaderRead::kRead) {
        return FALSE;
    }
    // The first occurrence is the value. A later one that says otherwise
    // leaves it so, but is noted: an answer that contradicts itself must not
    // pass for the one it says first. One that cannot be read is no match.
    for (DWORD dwHeaderIndex = 1;; ++dwHeaderIndex) {
        std::wstring strAgain;
        const EHeaderRead eRead = ReadHeader(hRequest, strName, dwHeaderIndex, strAgain);
        if (eRead == EHeaderRead::kAbsent) {
            break;
        }
        if (eRead == EHeaderRead::kUnreadable || strAgain != strValue) {
            MapRepeatIndex[dwTaskIndex].emplace(strName, eRead == EHeaderRead::kRead ? strAgain : std::wstring());
            break;
        }
    }

    // The caller holds m_csData.
    MapResultIndex[dwTaskIndex][strName] = std::move(strValue);
    return TRUE;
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
    MapResultIndex.erase(dwTaskIndex);
    MapStatusIndex.erase(dwTaskIndex);
    MapStatusTextIndex.erase(dwTaskIndex);
    MapFailureIndex.erase(dwTaskIndex);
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
