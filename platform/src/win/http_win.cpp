// What WinINet lacks of the layer: the time-outs handed down by the program,
// one deadline over a whole request, and the record of each exchange.
#include "answer_watch_win.h"
#include "exchange_win.h"
#include "port/annotated_mutex.h"
#include "port/http_hooks.h"
#include "port/internet_handle.h"
#include "port/sync.h"

namespace {
struct CHttpState {
    port::CMutex m_mtx;
    port::HttpSettings m_settings SHD_GUARDED_BY(m_mtx);
};

// Never destroyed: workers may still send while the process exits.
CHttpState& State()
{
    static CHttpState* s_pState = new CHttpState;
    return *s_pState;
}

// The deadline of one request: a timer-queue timer that closes the request
// handle, which makes the blocked HttpSendRequestW return. The lock orders
// the close against the end of the call, so that the handle is closed once,
// by the timer or by its owner.
class CRequestDeadline {
public:
    CRequestDeadline(HINTERNET hRequest, DWORD dwMs) : m_hRequest(hRequest)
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
            InternetCloseHandle(pThis->m_hRequest);
        }
    }

    CRITICAL_SECTION m_cs;
    HINTERNET m_hRequest;
    HANDLE m_hTimer = nullptr;
    bool m_bDisarmed = false;
    bool m_bFired = false;
};

}  // namespace

namespace port {
void SetHttpSettings(const HttpSettings& settings)
{
    CHttpState& state = State();
    port::CMutexLock lock(state.m_mtx);
    state.m_settings = settings;
}

HttpSettings GetHttpSettings()
{
    CHttpState& state = State();
    port::CMutexLock lock(state.m_mtx);
    return state.m_settings;
}

const char* HttpProxyRules()
{
    return "Proxies: the HTTP requests take the system's proxy configuration, as WinINet's pre-configured access "
           "finds it (Internet Options).";
}

BOOL SendHttpRequest(CInternetHandle& hRequest)
{
    const HttpSettings settings = GetHttpSettings();
    DWORD dwConnect = settings.dwConnectTimeoutMs;
    DWORD dwReceive = settings.dwReceiveTimeoutMs;
    InternetSetOptionW(hRequest.Get(), INTERNET_OPTION_CONNECT_TIMEOUT, &dwConnect, sizeof dwConnect);
    InternetSetOptionW(hRequest.Get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &dwReceive, sizeof dwReceive);
    InternetSetOptionW(hRequest.Get(), INTERNET_OPTION_SEND_TIMEOUT, &dwReceive, sizeof dwReceive);

    detail::CWinExchangeRecorder recorder(hRequest.Get());
    CRequestDeadline deadline(hRequest.Get(), settings.dwRequestTimeoutMs);
    BOOL bSent = FALSE;
    DWORD dwError = 0;
    {
        const detail::CAnswerWatch watch;
        bSent = HttpSendRequestW(hRequest.Get(), nullptr, 0, nullptr, 0);
        dwError = GetLastError();
        // What the shared rules find against the answers seen decides, as on
        // Linux, whatever WinINet made of them.
        const DWORD dwJudged = watch.Error(bSent != FALSE);
        if (dwJudged != 0) {
            bSent = FALSE;
            dwError = dwJudged;
        }
    }
    if (deadline.Disarm()) {
        // The timer closed the handle, whatever the call made of it.
        hRequest.Release();
        recorder.Finish(FALSE, ERROR_INTERNET_TIMEOUT, false);
        SetLastError(ERROR_INTERNET_TIMEOUT);
        return FALSE;
    }
    recorder.Finish(bSent, dwError, true);
    SetLastError(dwError);
    return bSent;
}
}  // namespace port

namespace port::testhooks {
// WinINet takes its proxies from the system's settings, not from no_proxy.
void ResetNoProxyWarnings() {}
}  // namespace port::testhooks
