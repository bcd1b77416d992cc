// The exchange record on WinINet.
//
// The layer sends each hop of a request as a request of its own (WinINet's
// redirects are off), so one recorder watches one hop. WinINet tells of its
// steps through the status callback of the request handle: the look-up, the
// connection (with the server's address), the request sent and the answer
// received. The headers are read from the handle after the send; where the
// layer goes on from a redirect it says so when the hop ends.
//
// The callback may run on another thread than the sender's (the deadline's
// timer closes the handle from its own): it finds the state by the context
// value of the handle, a number that is never reused, so a callback for a
// request whose recorder is gone finds nothing. The state has its own lock;
// the observer is told after the send, on the sending thread, outside it.
#include "exchange_win.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../shared/HeaderLines.h"
#include "port/annotated_mutex.h"
#include "port/answer_fields.h"
#include "port/http_exchange.h"

namespace port::detail {

namespace {

using SystemClock = std::chrono::system_clock;

// The status events that time a hop, in the order WinINet tells them.
enum EMark { kResolving, kResolved, kConnecting, kConnected, kSending, kSent, kReceiving, kReceived, kMarks };

struct CHop {
    SystemClock::time_point tpStarted;
    std::string strUrl;
    LONGLONG allMarks[kMarks] = {-1, -1, -1, -1, -1, -1, -1, -1};
    LONGLONG llEnd = -1;
    std::string strServerAddress;
    std::wstring strRequest;   // raw request headers, CRLF
    std::wstring strResponse;  // raw answer headers, CRLF; empty: no answer taken
    std::string strRedirectUrl;
    bool bToldSent = false;  // the progress observer was told of the request
};

LONGLONG Now()
{
    LARGE_INTEGER li;
    QueryPerformanceCounter(&li);
    return li.QuadPart;
}

std::int64_t Microseconds(LONGLONG llFrom, LONGLONG llTo)
{
    if (llFrom < 0 || llTo < llFrom) {
        return -1;
    }
    static const LONGLONG s_llFrequency = [] {
        LARGE_INTEGER li;
        QueryPerformanceFrequency(&li);
        return li.QuadPart;
    }();
    return static_cast<std::int64_t>((llTo - llFrom) * 1000000 / s_llFrequency);
}

}  // namespace

std::wstring QueryRaw(HINTERNET hRequest, DWORD dwInfo)
{
    DWORD dwBytes = 0;
    if (HttpQueryInfoW(hRequest, dwInfo, nullptr, &dwBytes, nullptr) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return std::wstring();
    }
    std::wstring strText(dwBytes / sizeof(wchar_t) + 1, L'\0');
    dwBytes = static_cast<DWORD>(strText.size() * sizeof(wchar_t));
    if (!HttpQueryInfoW(hRequest, dwInfo, strText.data(), &dwBytes, nullptr)) {
        return std::wstring();
    }
    strText.resize(dwBytes / sizeof(wchar_t));
    return strText;
}

// WinINet hands out header text as one wide character per byte that it
// received, decoded through the ANSI code page; this returns the bytes. Code
// units under 0x100 are the bytes themselves; those above came from the code
// page and go back through it.
std::string HeaderBytes(const std::wstring& strWide)
{
    std::string strBytes;
    strBytes.reserve(strWide.size());
    for (const wchar_t wc : strWide) {
        if (static_cast<unsigned>(wc) < 0x100) {
            strBytes.push_back(static_cast<char>(wc));
            continue;
        }
        char aBytes[8];
        const int nBytes = WideCharToMultiByte(CP_ACP, 0, &wc, 1, aBytes, sizeof aBytes, nullptr, nullptr);
        strBytes.append(aBytes, nBytes > 0 ? static_cast<std::size_t>(nBytes) : 0);
    }
    return strBytes;
}

std::wstring QueryUrl(HINTERNET hRequest)
{
    DWORD dwBytes = 0;
    InternetQueryOptionW(hRequest, INTERNET_OPTION_URL, nullptr, &dwBytes);
    if (dwBytes == 0) {
        return std::wstring();
    }
    std::wstring strUrl(dwBytes / sizeof(wchar_t) + 1, L'\0');
    dwBytes = static_cast<DWORD>(strUrl.size() * sizeof(wchar_t));
    if (!InternetQueryOptionW(hRequest, INTERNET_OPTION_URL, strUrl.data(), &dwBytes)) {
        return std::wstring();
    }
    strUrl.resize(wcsnlen(strUrl.c_str(), strUrl.size()));
    return strUrl;
}

namespace {

// scheme://host:port/path?query, the port always written, as the Linux
// layer writes it.
std::string RecordUrl(const std::wstring& strUrl)
{
    URL_COMPONENTSW parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = 1;
    parts.dwHostNameLength = 1;
    parts.dwUrlPathLength = 1;
    parts.dwExtraInfoLength = 1;
    if (strUrl.empty() || !InternetCrackUrlW(strUrl.c_str(), static_cast<DWORD>(strUrl.size()), 0, &parts)) {
        return HeaderBytes(strUrl);
    }
    std::wstring strOut(parts.lpszScheme, parts.dwSchemeLength);
    strOut.append(L"://").append(parts.lpszHostName, parts.dwHostNameLength);
    strOut.append(L":").append(std::to_wstring(parts.nPort));
    if (parts.dwUrlPathLength == 0) {
        strOut.append(L"/");
    }
    strOut.append(parts.lpszUrlPath, parts.dwUrlPathLength).append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    return HeaderBytes(strOut);
}

}  // namespace

struct CWinExchangeRecorder::CState {
    // The sender's, for the progress events that WinINet's thread may tell.
    port::HttpExchangeTag m_tag;
    bool m_bRecord = false;    // an exchange observer was installed as the hop began
    bool m_bProgress = false;  // a progress observer was
    port::CMutex m_mtx;
    CHop m_hop SHD_GUARDED_BY(m_mtx);
    // The request line as prepared before the send: what a request that was
    // never sent (or whose handle the deadline closed) reports.
    std::string m_strMethod;
    std::string m_strHttpVersion;
};

namespace {

port::CMutex g_registryMutex;
std::map<DWORD_PTR, std::shared_ptr<CWinExchangeRecorder::CState>>& Registry() SHD_REQUIRES(g_registryMutex)
{
    // Never destroyed: a late callback may look while the process exits.
    static auto* s_pRegistry = new std::map<DWORD_PTR, std::shared_ptr<CWinExchangeRecorder::CState>>;
    return *s_pRegistry;
}

// Context values of recorded requests: never 0 (WinINet tells a handle of
// context 0 nothing) and never reused.
std::atomic<DWORD_PTR> g_dwNextContext{1};

std::shared_ptr<CWinExchangeRecorder::CState> Find(DWORD_PTR dwContext)
{
    port::CMutexLock lock(g_registryMutex);
    const auto it = Registry().find(dwContext);
    return it == Registry().end() ? nullptr : it->second;
}

std::string AddressText(const void* pvInfo, DWORD dwLength)
{
    if (pvInfo == nullptr || dwLength == 0) {
        return std::string();
    }
    // Told as narrow text ("127.0.0.1") whichever callback was set.
    const char* psz = static_cast<const char*>(pvInfo);
    return std::string(psz, strnlen(psz, dwLength));
}

// The port of a URL as the record writes it; 0 when it cannot be told.
long UrlPort(const std::string& strUrl)
{
    URL_COMPONENTSA parts{};
    parts.dwStructSize = sizeof parts;
    if (!InternetCrackUrlA(strUrl.c_str(), static_cast<DWORD>(strUrl.size()), 0, &parts)) {
        return 0;
    }
    return parts.nPort;
}

void CALLBACK OnStatus(HINTERNET hInternet, DWORD_PTR dwContext, DWORD dwStatus, LPVOID pvInfo, DWORD dwLength)
{
    const LONGLONG llNow = Now();
    const std::shared_ptr<CWinExchangeRecorder::CState> spState = Find(dwContext);
    if (!spState) {
        return;
    }
    EMark eMark;
    switch (dwStatus) {
    case INTERNET_STATUS_RESOLVING_NAME:
        eMark = kResolving;
        break;
    case INTERNET_STATUS_NAME_RESOLVED:
        eMark = kResolved;
        break;
    case INTERNET_STATUS_CONNECTING_TO_SERVER:
        eMark = kConnecting;
        break;
    case INTERNET_STATUS_CONNECTED_TO_SERVER:
        eMark = kConnected;
        break;
    case INTERNET_STATUS_SENDING_REQUEST:
        eMark = kSending;
        break;
    case INTERNET_STATUS_REQUEST_SENT:
        eMark = kSent;
        break;
    case INTERNET_STATUS_RECEIVING_RESPONSE:
        eMark = kReceiving;
        break;
    case INTERNET_STATUS_RESPONSE_RECEIVED:
        eMark = kReceived;
        break;
    default:
        return;
    }
    // The request as it went, read as it is sent: the progress event of the
    // send tells its text, and a handle that the deadline closes can be asked
    // nothing once the hop ends.
    std::wstring strSent;
    if (eMark == kSent) {
        strSent = QueryRaw(hInternet, HTTP_QUERY_RAW_HEADERS_CRLF | HTTP_QUERY_FLAG_REQUEST_HEADERS);
    }
    port::HttpProgressEvent event;
    std::string strUrl;
    std::string strText;
    {
        port::CMutexLock lock(spState->m_mtx);
        CHop& hop = spState->m_hop;
        if (eMark == kSent) {
            hop.strRequest = std::move(strSent);
        }
        // The first of each mark counts: an answer read in pieces tells of each.
        const bool bFirst = hop.allMarks[eMark] < 0;
        if (bFirst) {
            hop.allMarks[eMark] = llNow;
        }
        // As on Linux, a server is named once connected to: a refused
        // connection has none.
        if (eMark == kConnected) {
            const std::string strAddress = AddressText(pvInfo, dwLength);
            if (!strAddress.empty()) {
                hop.strServerAddress = strAddress;
            }
        }
        if (!spState->m_bProgress || !bFirst || (eMark != kConnected && eMark != kSent)) {
            return;
        }
        event.tag = spState->m_tag;
        strUrl = hop.strUrl;
        if (eMark == kConnected) {
            event.eKind = port::EHttpProgress::kConnected;
            strText = hop.strServerAddress;
            event.nPort = UrlPort(strUrl);
        } else {
            event.eKind = port::EHttpProgress::kRequestSent;
            strText = HeaderBytes(hop.strRequest);
            hop.bToldSent = !strText.empty();
        }
    }
    // Outside the state's lock: the observer writes to the console.
    event.svMethod = spState->m_strMethod;
    event.svUrl = strUrl;
    if (event.eKind == port::EHttpProgress::kConnected) {
        event.svAddress = strText;
    } else {
        event.svText = strText;
    }
    if (!strText.empty()) {
        port::NotifyHttpProgress(event);
    }
}

// The method and version of a request line ("Get /x HTTP/1.1").
void ReadRequestLine(const std::string& strLine, std::string& strMethod, std::string& strVersion)
{
    const std::size_t sp1 = strLine.find(' ');
    const std::size_t sp2 = strLine.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) {
        return;
    }
    strMethod = strLine.substr(0, sp1);
    strVersion = strLine.substr(sp2 + 1);
}

port::HttpExchangeRecord MakeRecord(const CWinExchangeRecorder::CState& state, const CHop& hop, DWORD dwError)
{
    port::HttpExchangeRecord record;
    record.tag = port::CurrentHttpExchangeTag();
    record.tpStarted = hop.tpStarted;
    record.strUrl = hop.strUrl;
    record.strMethod = state.m_strMethod;
    record.strHttpVersion = state.m_strHttpVersion;
    // The request counts as sent once WinINet began to send it; before that
    // its headers were only prepared.
    if (hop.allMarks[kSending] >= 0 && !hop.strRequest.empty()) {
        const std::string strSent = HeaderBytes(hop.strRequest);
        const std::vector<std::string> vecLines = port::detail::SplitHeaderBlock(strSent);
        if (!vecLines.empty()) {
            record.strRequestLine = vecLines.front();
            ReadRequestLine(record.strRequestLine, record.strMethod, record.strHttpVersion);
            record.vecRequestHeaders = port::detail::SplitHeaderFields(vecLines, 1);
        }
        record.llRequestHeaderBytes = static_cast<std::int64_t>(strSent.size());
    }
    if (dwError == 0 && !hop.strResponse.empty()) {
        const std::string strReceived = HeaderBytes(hop.strResponse);
        port::detail::RecordAnswerBlock(strReceived, record);
        record.strRedirectUrl = hop.strRedirectUrl;
    }
    record.dwError = dwError;
    const LONGLONG* pMarks = hop.allMarks;
    // A phase that began and never ended was under way when the hop ended,
    // and lasts until then: a server that never answers shows as the wait
    // it caused.
    const auto phase = [&](EMark eFrom, EMark eTo) {
        LONGLONG llTo = pMarks[eTo];
        for (int nLater = eTo + 1; llTo < 0 && nLater < kMarks; ++nLater) {
            llTo = pMarks[nLater];
        }
        return Microseconds(pMarks[eFrom], llTo < 0 ? hop.llEnd : llTo);
    };
    record.llDnsUs = phase(kResolving, kResolved);
    record.llConnectUs = phase(kConnecting, kConnected);
    record.llSendUs = phase(kSending, kSent);
    record.llWaitUs = phase(kSent, kReceived);
    record.llReceiveUs = Microseconds(pMarks[kReceived], hop.llEnd);
    record.strServerAddress = hop.strServerAddress;
    if (!record.strServerAddress.empty()) {
        record.nServerPort = UrlPort(record.strUrl);
    }
    return record;
}

}  // namespace

CWinExchangeRecorder::CWinExchangeRecorder(HINTERNET hRequest) : m_hRequest(hRequest)
{
    const bool bRecord = port::IsHttpExchangeObserved();
    const bool bProgress = port::IsHttpProgressObserved();
    if ((!bRecord && !bProgress) || hRequest == nullptr) {
        return;
    }
    m_spState = std::make_shared<CState>();
    m_spState->m_tag = port::CurrentHttpExchangeTag();
    m_spState->m_bRecord = bRecord;
    m_spState->m_bProgress = bProgress;
    {
        // Not yet shared: the lock only states the rule.
        port::CMutexLock lock(m_spState->m_mtx);
        m_spState->m_hop.tpStarted = SystemClock::now();
        m_spState->m_hop.strUrl = RecordUrl(QueryUrl(hRequest));
    }
    const std::vector<std::string> vecPrepared = port::detail::SplitHeaderBlock(
        HeaderBytes(QueryRaw(hRequest, HTTP_QUERY_RAW_HEADERS_CRLF | HTTP_QUERY_FLAG_REQUEST_HEADERS)));
    if (!vecPrepared.empty()) {
        ReadRequestLine(vecPrepared.front(), m_spState->m_strMethod, m_spState->m_strHttpVersion);
    }

    DWORD dwBytes = sizeof m_dwPreviousContext;
    if (!InternetQueryOptionW(hRequest, INTERNET_OPTION_CONTEXT_VALUE, &m_dwPreviousContext, &dwBytes)) {
        m_dwPreviousContext = 0;
    }
    DWORD_PTR dwContext = g_dwNextContext.fetch_add(1);
    {
        port::CMutexLock lock(g_registryMutex);
        Registry()[dwContext] = m_spState;
    }
    m_dwContext = dwContext;
    InternetSetOptionW(hRequest, INTERNET_OPTION_CONTEXT_VALUE, &dwContext, sizeof dwContext);
    m_pfnPrevious = InternetSetStatusCallbackW(hRequest, &OnStatus);
    if (m_pfnPrevious == INTERNET_INVALID_STATUS_CALLBACK) {
        m_pfnPrevious = nullptr;
    }
    m_bAttached = true;
}

CWinExchangeRecorder::~CWinExchangeRecorder()
{
    if (m_spState) {
        port::CMutexLock lock(g_registryMutex);
        Registry().erase(m_dwContext);
    }
}

void CWinExchangeRecorder::Detach()
{
    if (!m_bAttached) {
        return;
    }
    m_bAttached = false;
    InternetSetStatusCallbackW(m_hRequest, m_pfnPrevious);
    InternetSetOptionW(m_hRequest, INTERNET_OPTION_CONTEXT_VALUE, &m_dwPreviousContext, sizeof m_dwPreviousContext);
}

void CWinExchangeRecorder::Finish(BOOL bSent, DWORD dwError, bool bHandleOpen, const std::wstring& strRedirectUrl)
{
    if (!m_spState) {
        return;
    }
    const LONGLONG llEnd = Now();
    std::wstring strRequest;
    std::wstring strResponse;
    if (bHandleOpen) {
        Detach();
        strRequest = QueryRaw(m_hRequest, HTTP_QUERY_RAW_HEADERS_CRLF | HTTP_QUERY_FLAG_REQUEST_HEADERS);
        if (bSent) {
            strResponse = QueryRaw(m_hRequest, HTTP_QUERY_RAW_HEADERS_CRLF);
        }
    } else {
        // The handle is gone; so is its callback.
        m_bAttached = false;
    }
    {
        port::CMutexLock lock(g_registryMutex);
        Registry().erase(m_dwContext);
    }
    std::optional<port::HttpExchangeRecord> record;
    port::HttpProgressEvent end;
    std::string strEndUrl;
    {
        port::CMutexLock lock(m_spState->m_mtx);
        CHop& hop = m_spState->m_hop;
        hop.llEnd = llEnd;
        if (hop.strRequest.empty()) {
            hop.strRequest = std::move(strRequest);
        }
        hop.strResponse = std::move(strResponse);
        if (!strRedirectUrl.empty()) {
            hop.strRedirectUrl = RecordUrl(strRedirectUrl);
        }
        if (m_spState->m_bRecord) {
            record = MakeRecord(*m_spState, hop, bSent ? 0 : dwError);
        }
        end.bRequestSent = hop.bToldSent;
        strEndUrl = hop.strUrl;
    }
    const bool bProgress = m_spState->m_bProgress;
    end.tag = m_spState->m_tag;
    end.svMethod = m_spState->m_strMethod;
    end.svUrl = strEndUrl;
    end.dwError = bSent ? 0 : dwError;
    // On the sending thread, outside every lock: the observer writes files.
    if (record) {
        port::NotifyHttpExchange(*record);
    }
    if (bProgress) {
        port::NotifyHttpProgress(end);
    }
    m_spState.reset();
}

BOOL ForEachRawAnswerField(HINTERNET hRequest, port::AnswerFieldSink pfnSink, void* pContext)
{
    // Whether an answer came, in the codes the Linux half gives: WinINet
    // hands out a raw block for a request that was never sent, and names a
    // handle it does not know in more than one way.
    DWORD dwStatus = 0;
    DWORD dwLength = sizeof dwStatus;
    if (!HttpQueryInfoW(hRequest, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &dwStatus, &dwLength, nullptr)) {
        const DWORD dwError = GetLastError();
        SetLastError(dwError == ERROR_INVALID_HANDLE || dwError == ERROR_INTERNET_INCORRECT_HANDLE_TYPE
                         ? ERROR_INVALID_HANDLE
                         : ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return FALSE;
    }
    // Wine gives a request that was never sent a status of its own making.
    if (dwStatus < 100) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return FALSE;
    }
    // One query for the whole block, split by the same grammar that splits
    // the blocks this file records, in place of one query per name.
    const std::wstring strRaw = QueryRaw(hRequest, HTTP_QUERY_RAW_HEADERS_CRLF);
    if (strRaw.empty()) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return FALSE;
    }
    const std::vector<std::string> vecLines = SplitHeaderBlock(HeaderBytes(strRaw));
    for (const auto& field : SplitHeaderFields(vecLines, 1)) {
        pfnSink(pContext, field.first, field.second);
    }
    return TRUE;
}

}  // namespace port::detail
