// What WinINet and Winsock lack of the layer: the time-outs handed down by the
// program, one deadline over a whole request, and name look-ups whose entries
// a caller may keep.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "port/http_hooks.h"
#include "port/internet_handle.h"
#include "port/sync.h"
#include "port/winsock.h"

namespace {
struct CHttpState {
    std::mutex m_mtx;
    port::HttpSettings m_settings;
    port::testhooks::Resolver m_fnResolver;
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

struct CHostEntry {
    std::string strName;
    in_addr addr{};
    char* apAddr[2] = {};
    char* apAliases[1] = {};
    hostent entry{};
};

std::map<std::string, std::unique_ptr<CHostEntry>>& HostEntries()
{
    static auto* s_pEntries = new std::map<std::string, std::unique_ptr<CHostEntry>>;
    return *s_pEntries;
}

std::mutex& HostEntriesMutex()
{
    static auto* s_pMtx = new std::mutex;
    return *s_pMtx;
}

std::optional<std::uint32_t> LookUp(const std::string& strName)
{
    port::testhooks::Resolver fnResolver;
    {
        std::lock_guard<std::mutex> lock(State().m_mtx);
        fnResolver = State().m_fnResolver;
    }
    if (fnResolver && strName != "localhost" && inet_addr(strName.c_str()) == INADDR_NONE) {
        return fnResolver(strName);
    }
    static const int s_nStarted = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (s_nStarted != 0) {
        return std::nullopt;
    }
    const hostent* pEntry = ::gethostbyname(strName.c_str());
    if (pEntry == nullptr || pEntry->h_addrtype != AF_INET || pEntry->h_length != 4 || pEntry->h_addr_list == nullptr ||
        pEntry->h_addr_list[0] == nullptr) {
        return std::nullopt;
    }
    std::uint32_t uAddr = 0;
    std::memcpy(&uAddr, pEntry->h_addr_list[0], sizeof uAddr);
    return uAddr;
}
}  // namespace

namespace port {
void SetHttpSettings(const HttpSettings& settings)
{
    std::lock_guard<std::mutex> lock(State().m_mtx);
    State().m_settings = settings;
}

HttpSettings GetHttpSettings()
{
    std::lock_guard<std::mutex> lock(State().m_mtx);
    return State().m_settings;
}

BOOL SendHttpRequest(CInternetHandle& hRequest)
{
    const HttpSettings settings = GetHttpSettings();
    DWORD dwConnect = settings.dwConnectTimeoutMs;
    DWORD dwReceive = settings.dwReceiveTimeoutMs;
    InternetSetOptionW(hRequest.Get(), INTERNET_OPTION_CONNECT_TIMEOUT, &dwConnect, sizeof dwConnect);
    InternetSetOptionW(hRequest.Get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &dwReceive, sizeof dwReceive);
    InternetSetOptionW(hRequest.Get(), INTERNET_OPTION_SEND_TIMEOUT, &dwReceive, sizeof dwReceive);

    CRequestDeadline deadline(hRequest.Get(), settings.dwRequestTimeoutMs);
    BOOL bSent = HttpSendRequestW(hRequest.Get(), nullptr, 0, nullptr, 0);
    const DWORD dwError = GetLastError();
    if (deadline.Disarm()) {
        // The timer closed the handle, whatever the call made of it.
        hRequest.Release();
        SetLastError(ERROR_INTERNET_TIMEOUT);
        return FALSE;
    }
    SetLastError(dwError);
    return bSent;
}
}  // namespace port

namespace port::testhooks {
void SetResolver(Resolver resolver)
{
    std::lock_guard<std::mutex> lock(State().m_mtx);
    State().m_fnResolver = std::move(resolver);
}

// WinINet looks names up itself; only gethostbyname goes through the seam,
// and it waits for its look-up.
int LookupsInFlight()
{
    return 0;
}

void WaitForLookupsToFinish() {}

// WinINet takes its proxies from the system's settings, not from no_proxy.
void ResetNoProxyWarnings() {}
}  // namespace port::testhooks

namespace ws {
hostent* gethostbyname(const char* name)
{
    if (name == nullptr) {
        return nullptr;
    }
    const std::string strName = name;
    const std::optional<std::uint32_t> uAddr = LookUp(strName);
    if (!uAddr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(HostEntriesMutex());
    std::unique_ptr<CHostEntry>& spEntry = HostEntries()[strName];
    if (!spEntry) {
        spEntry = std::make_unique<CHostEntry>();
        spEntry->strName = strName;
        spEntry->entry.h_name = spEntry->strName.data();
        spEntry->entry.h_aliases = spEntry->apAliases;
        spEntry->entry.h_addrtype = AF_INET;
        spEntry->entry.h_length = 4;
        spEntry->apAddr[0] = reinterpret_cast<char*>(&spEntry->addr);
        spEntry->entry.h_addr_list = spEntry->apAddr;
    }
    // A name that moves keeps its entry, with the address of the latest look-up.
    spEntry->addr.s_addr = *uAddr;
    return &spEntry->entry;
}
}  // namespace ws
