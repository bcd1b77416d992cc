// What WinINet lacks of the layer: the time-outs handed down by the program,
// one deadline over a whole request and every redirect hop of it, the
// redirect rules that the Linux half applies, and the record of each
// exchange.
#include <algorithm>
#include <chrono>
#include <cwchar>
#include <optional>
#include <string>
#include <utility>

#include "../shared/HttpTimeout.h"
#include "../shared/RedirectRules.h"
#include "answer_fields_win.h"
#include "answer_watch_win.h"
#include "exchange_win.h"
#include "hop_deadline_win.h"
#include "port/http_hooks.h"
#include "port/internet_handle.h"
#include "port/sync.h"

namespace {
// The deadline of one hop: a timer-queue timer that closes the request
// handle, which ends the blocked HttpSendRequestW on Windows, and shuts the
// hop's connection for receiving, which ends it under Wine too (see
// hop_deadline_win.h). The lock orders the close against the end of the call,
// so that the handle is closed once, by the timer or by its owner.
class CRequestDeadline {
public:
    CRequestDeadline(HINTERNET hRequest, port::detail::CHopDeadlineScope& scope, DWORD dwMs)
        : m_hRequest(hRequest), m_scope(scope)
    {
        InitializeCriticalSection(&m_cs);
        if (!CreateTimerQueueTimer(&m_hTimer, nullptr, &CRequestDeadline::OnTimer, this, dwMs, 0, WT_EXECUTEONLYONCE)) {
            m_hTimer = nullptr;
        }
    }

    ~CRequestDeadline() { DeleteCriticalSection(&m_cs); }

    CRequestDeadline(const CRequestDeadline&) = delete;
    CRequestDeadline& operator=(const CRequestDeadline&) = delete;

    // Stops the timer, waiting for a callback that is running; true when the
    // timer closed the handle.
    bool Disarm()
    {
        {
            CCritSecLock lock(m_cs);
            m_bDisarmed = true;
        }
        if (m_hTimer != nullptr) {
            DeleteTimerQueueTimer(nullptr, m_hTimer, INVALID_HANDLE_VALUE);
            m_hTimer = nullptr;
        }
        return m_bFired;
    }

private:
    static void CALLBACK OnTimer(void* pv, BOOLEAN /*bTimerOrWaitFired*/)
    {
        auto* pThis = static_cast<CRequestDeadline*>(pv);
        CCritSecLock lock(pThis->m_cs);
        if (!pThis->m_bDisarmed) {
            pThis->m_bFired = true;
            pThis->m_scope.CutReceives();
            InternetCloseHandle(pThis->m_hRequest);
        }
    }

    CRITICAL_SECTION m_cs;
    HINTERNET m_hRequest;
    port::detail::CHopDeadlineScope& m_scope;
    HANDLE m_hTimer = nullptr;
    bool m_bDisarmed = false;
    bool m_bFired = false;
};

using Clock = std::chrono::steady_clock;

// Where one hop goes: the server, and the object with its query.
struct CHopTarget {
    INTERNET_SCHEME nScheme = INTERNET_SCHEME_HTTP;
    std::wstring strHost;
    INTERNET_PORT wPort = INTERNET_DEFAULT_HTTP_PORT;
    std::wstring strObject;

    std::wstring Url() const
    {
        return std::wstring(nScheme == INTERNET_SCHEME_HTTPS ? L"https://" : L"http://") + strHost + L":" +
               std::to_wstring(wPort) + strObject;
    }
};

std::optional<CHopTarget> CrackTarget(const std::wstring& strUrl)
{
    URL_COMPONENTSW parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = 1;
    parts.dwUrlPathLength = 1;
    parts.dwExtraInfoLength = 1;
    if (!InternetCrackUrlW(strUrl.c_str(), static_cast<DWORD>(strUrl.size()), 0, &parts) ||
        parts.dwHostNameLength == 0 ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
        return std::nullopt;
    }
    CHopTarget target;
    target.nScheme = parts.nScheme;
    target.strHost.assign(parts.lpszHostName, parts.dwHostNameLength);
    // As the Linux half: no user part, no literal of another family.
    if (target.strHost.find_first_of(L"[]@%") != std::wstring::npos) {
        return std::nullopt;
    }
    target.wPort = parts.nPort;
    target.strObject.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.strObject.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.strObject.empty() || target.strObject[0] != L'/') {
        target.strObject.insert(0, L"/");
    }
    return target;
}

// Where a redirect's answer leads from the hop it answered; nothing when it
// leads nowhere that HTTP reaches.
std::optional<CHopTarget> FollowLocation(const CHopTarget& from, const std::string& strLocation)
{
    const std::string strEscaped = port::detail::EscapeLocation(strLocation);
    const std::wstring strRelative(strEscaped.begin(), strEscaped.end());
    const std::wstring strBase = from.Url();
    DWORD dwChars = 0;
    InternetCombineUrlW(strBase.c_str(), strRelative.c_str(), nullptr, &dwChars, ICU_NO_ENCODE);
    if (dwChars == 0) {
        return std::nullopt;
    }
    std::wstring strUrl(dwChars + 1, L'\0');
    dwChars = static_cast<DWORD>(strUrl.size());
    if (!InternetCombineUrlW(strBase.c_str(), strRelative.c_str(), strUrl.data(), &dwChars, ICU_NO_ENCODE)) {
        return std::nullopt;
    }
    strUrl.resize(wcsnlen(strUrl.c_str(), strUrl.size()));
    return CrackTarget(strUrl);
}

// The verb and object of a request as its caller prepared it ("GET /x
// HTTP/1.1").
bool PreparedRequestLine(HINTERNET hRequest, std::wstring& strVerb, std::wstring& strObject)
{
    const std::wstring strHeaders = port::detail::QueryRaw(hRequest, HTTP_QUERY_RAW_HEADERS_CRLF |
                                                                         HTTP_QUERY_FLAG_REQUEST_HEADERS);
    const std::wstring strLine = strHeaders.substr(0, strHeaders.find(L"\r\n"));
    const std::size_t nFirst = strLine.find(L' ');
    const std::size_t nLast = strLine.rfind(L' ');
    if (nFirst == std::wstring::npos || nLast == nFirst) {
        return false;
    }
    strVerb = strLine.substr(0, nFirst);
    strObject = strLine.substr(nFirst + 1, nLast - nFirst - 1);
    return !strVerb.empty() && !strObject.empty();
}

DWORD MillisecondsLeft(Clock::time_point tpDeadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tpDeadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(left);
}

// What a hop's answer says: its status and where a redirect leads, as the
// shared grammar took them from the bytes where the watch kept the answer,
// else as WinINet gives them.
struct CHopAnswer {
    std::optional<port::detail::FinalAnswerHead> head;
    DWORD dwStatus = 0;
    std::string strLocation;  // the first Location field's bytes
};

CHopAnswer ReadHopAnswer(HINTERNET hRequest, std::optional<port::detail::FinalAnswerHead> head)
{
    CHopAnswer answer;
    if (head) {
        answer.dwStatus = static_cast<DWORD>(head->nStatus);
        answer.strLocation = port::detail::FirstLocation(head->headers);
        answer.head = std::move(head);
        return answer;
    }
    DWORD dwBytes = sizeof answer.dwStatus;
    if (!HttpQueryInfoW(hRequest, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &answer.dwStatus, &dwBytes,
                        nullptr)) {
        answer.dwStatus = 0;
    }
    answer.strLocation = port::detail::HeaderBytes(port::detail::QueryRaw(hRequest, HTTP_QUERY_LOCATION));
    return answer;
}

// One hop: the request on hRequest sent once, bounded by what is left of the
// deadline. False with the error as the hop's outcome; hRequest no longer
// holds the handle where the deadline closed it. answer is what the watch
// kept of the answer.
BOOL SendHop(CInternetHandle& hRequest, const port::HttpSettings& settings, Clock::time_point tpDeadline,
             port::detail::CWinExchangeRecorder& recorder, std::optional<port::detail::FinalAnswerHead>& answer)
{
    const DWORD dwLeft = MillisecondsLeft(tpDeadline);
    if (dwLeft == 0) {
        port::detail::SetLastHttpTimeout(port::EHttpTimeout::kDeadline);
        recorder.Finish(FALSE, ERROR_INTERNET_TIMEOUT, true);
        SetLastError(ERROR_INTERNET_TIMEOUT);
        return FALSE;
    }
    // No wait may outlast the request.
    DWORD dwConnect = std::min(settings.dwConnectTimeoutMs, dwLeft);
    DWORD dwReceive = std::min(settings.dwReceiveTimeoutMs, dwLeft);
    InternetSetOptionW(hRequest.Get(), INTERNET_OPTION_CONNECT_TIMEOUT, &dwConnect, sizeof dwConnect);
    InternetSetOptionW(hRequest.Get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &dwReceive, sizeof dwReceive);
    InternetSetOptionW(hRequest.Get(), INTERNET_OPTION_SEND_TIMEOUT, &dwReceive, sizeof dwReceive);

    port::detail::CHopDeadlineScope hopDeadline;
    CRequestDeadline deadline(hRequest.Get(), hopDeadline, dwLeft);
    BOOL bSent = FALSE;
    DWORD dwError = 0;
    {
        port::detail::CAnswerWatch watch(hRequest.Get());
        bSent = HttpSendRequestW(hRequest.Get(), nullptr, 0, nullptr, 0);
        dwError = GetLastError();
        if (!bSent && dwError == ERROR_INTERNET_TIMEOUT) {
            port::detail::SetLastHttpTimeout(watch.SawReceive() ? port::EHttpTimeout::kReceive
                                                                : port::EHttpTimeout::kConnect);
        }
        // What the shared rules find against the answers seen decides, as on
        // Linux, whatever WinINet made of them.
        const DWORD dwJudged = watch.Error(bSent != FALSE);
        if (dwJudged != 0) {
            bSent = FALSE;
            dwError = dwJudged;
        }
        if (bSent) {
            answer = watch.TakeAnswer();
        }
    }
    if (deadline.Disarm()) {
        // The timer closed the handle, whatever the call made of it.
        hRequest.Release();
        port::detail::SetLastHttpTimeout(port::EHttpTimeout::kDeadline);
        recorder.Finish(FALSE, ERROR_INTERNET_TIMEOUT, false);
        SetLastError(ERROR_INTERNET_TIMEOUT);
        return FALSE;
    }
    // A wait cut to what was left ended as the deadline passed, before the
    // timer came: the deadline's failure all the same.
    if (!bSent && MillisecondsLeft(tpDeadline) == 0) {
        port::detail::SetLastHttpTimeout(port::EHttpTimeout::kDeadline);
        dwError = ERROR_INTERNET_TIMEOUT;
    }
    if (!bSent) {
        recorder.Finish(FALSE, dwError, true);
        SetLastError(dwError);
    }
    return bSent;
}

}  // namespace

namespace port {
const char* HttpProxyRules()
{
    return "Proxies: the HTTP requests take the system's proxy configuration, as WinINet's pre-configured access "
           "finds it (Internet Options).";
}

// WinINet would follow redirects inside one send, beyond the deadline's
// reach and by a limit of its own; the layer follows them instead, as the
// Linux half does: each hop a request of its own, opened without WinINet's
// redirects, under the same deadline and the same rules. A hop to another
// server opens a connection handle of the layer's under the caller's
// session. Closing a handle closes the ones under it, so that handle stays
// open under the final request, and goes with the caller's session; after a
// failure the layer closes the request under it first.
// (Wine's WinINet does not tell a handle's parent: the caller names both.)
BOOL SendHttpRequest(HINTERNET hSession, HINTERNET hConnect, CInternetHandle& hRequest)
{
    const HttpSettings settings = GetHttpSettings();
    detail::SetLastHttpTimeout(EHttpTimeout::kNone);
    const Clock::time_point tpDeadline = Clock::now() + std::chrono::milliseconds(settings.dwRequestTimeoutMs);

    std::wstring strVerb;
    std::wstring strObject;
    std::optional<CHopTarget> target = CrackTarget(port::detail::QueryUrl(hRequest.Get()));
    if (hSession == nullptr || hConnect == nullptr || !target ||
        !PreparedRequestLine(hRequest.Get(), strVerb, strObject)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The caller's object as it prepared it, not as cracked back from a URL.
    target->strObject = strObject;
    CInternetHandle hOwnConnect;   // the layer's, of the hop under way
    CInternetHandle hLeftConnect;  // the layer's, of the hop before: closed after its request
    const auto fail = [&](DWORD dwError) {
        if (hOwnConnect || hLeftConnect) {
            hRequest.Reset();
        }
        SetLastError(dwError);
        return FALSE;
    };

    for (int nRedirects = 0;; ++nRedirects) {
        const DWORD dwFlags = INTERNET_FLAG_NO_AUTO_REDIRECT |
                              (target->nScheme == INTERNET_SCHEME_HTTPS ? INTERNET_FLAG_SECURE : 0);
        const HINTERNET hHop = HttpOpenRequestW(hConnect, strVerb.c_str(), target->strObject.c_str(), nullptr, nullptr,
                                                nullptr, dwFlags, 0);
        if (hHop == nullptr) {
            return fail(GetLastError());
        }
        // The caller's unsent request, or the hop before, goes, and then the
        // layer's connection handle that it was under.
        hRequest.Reset(hHop);
        hLeftConnect.Reset();

        port::detail::CWinExchangeRecorder recorder(hRequest.Get());
        std::optional<port::detail::FinalAnswerHead> head;
        if (!SendHop(hRequest, settings, tpDeadline, recorder, head)) {
            return fail(GetLastError());
        }
        CHopAnswer answer = ReadHopAnswer(hRequest.Get(), std::move(head));
        const DWORD dwStatus = answer.dwStatus;
        if (!port::detail::IsFollowedRedirect(static_cast<int>(dwStatus)) || answer.strLocation.empty()) {
            recorder.Finish(TRUE, 0, true);
            // After the recorder let go of the handle's context and callback.
            port::detail::KeepAnswer(hRequest.Get(), std::move(answer.head));
            hOwnConnect.Release();
            SetLastError(0);
            return TRUE;
        }
        std::optional<CHopTarget> next = nRedirects == port::detail::kMaxRedirects
                                             ? std::nullopt
                                             : FollowLocation(*target, answer.strLocation);
        if (!next) {
            recorder.Finish(FALSE, ERROR_HTTP_REDIRECT_FAILED, true);
            return fail(ERROR_HTTP_REDIRECT_FAILED);
        }
        recorder.Finish(TRUE, 0, true, next->Url());
        if (port::detail::RedirectTurnsIntoGet(static_cast<int>(dwStatus), port::detail::HeaderBytes(strVerb))) {
            strVerb = L"GET";
        }
        if (next->nScheme != target->nScheme || next->wPort != target->wPort ||
            CompareStringOrdinal(next->strHost.c_str(), -1, target->strHost.c_str(), -1, TRUE) != CSTR_EQUAL) {
            CInternetHandle hNewConnect(InternetConnectW(hSession, next->strHost.c_str(), next->wPort, nullptr, nullptr,
                                                         INTERNET_SERVICE_HTTP, 0, 0));
            if (!hNewConnect) {
                return fail(GetLastError());
            }
            hConnect = hNewConnect.Get();
            hLeftConnect = std::move(hOwnConnect);
            hOwnConnect = std::move(hNewConnect);
        }
        target = std::move(next);
    }
}
}  // namespace port

namespace port::testhooks {
// WinINet takes its proxies from the system's settings, not from no_proxy.
void ResetNoProxyWarnings() {}
}  // namespace port::testhooks
