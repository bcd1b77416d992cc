#include "hop_deadline_win.h"

#include <atomic>
#include <mutex>

#include "import_entry_win.h"
#include "port/http_settings.h"

namespace port::detail {

namespace {

using SendFunction = int(WSAAPI*)(SOCKET, const char*, int, int);
using CloseFunction = int(WSAAPI*)(SOCKET);
// Each written once, before its entry is changed.
std::atomic<SendFunction> g_pfnSend{nullptr};
std::atomic<CloseFunction> g_pfnClose{nullptr};

thread_local CHopDeadlineScope* t_pScope = nullptr;

int WSAAPI NotedSend(SOCKET s, const char* pBytes, int nLength, int nFlags)
{
    if (t_pScope != nullptr) {
        t_pScope->Sent(s);
    }
    return g_pfnSend.load(std::memory_order_acquire)(s, pBytes, nLength, nFlags);
}

// A socket that WinINet closes is no longer the hop's: its number may be
// another's soon.
int WSAAPI NotedCloseSocket(SOCKET s)
{
    if (t_pScope != nullptr) {
        t_pScope->Closing(s);
    }
    return g_pfnClose.load(std::memory_order_acquire)(s);
}

template <typename Function>
void Point(const char* pszName, WORD wOrdinal, std::atomic<Function>& pfnPrevious, Function pfnNew)
{
    void** ppEntry = FindImportEntry(L"wininet.dll", "ws2_32.dll", pszName, wOrdinal);
    if (ppEntry == nullptr) {
        return;
    }
    void* pPrevious = *ppEntry;
    pfnPrevious.store(reinterpret_cast<Function>(pPrevious), std::memory_order_release);
    PointImportEntry(ppEntry, reinterpret_cast<void*>(pfnNew), &pPrevious);
}

void PointEntries()
{
    // The answer watch first: it tells WinINet's entries by the real
    // functions they hold, so it must find them before these calls are
    // put in front. The ordinals of ws2_32, for entries imported by number. The close
    // first: a socket noted is then always forgotten when it goes.
    port::PrepareHttpJudgement();
    Point<CloseFunction>("closesocket", 3, g_pfnClose, &NotedCloseSocket);
    if (g_pfnClose.load(std::memory_order_acquire) != nullptr) {
        Point<SendFunction>("send", 19, g_pfnSend, &NotedSend);
    }
}

}  // namespace

CHopDeadlineScope::CHopDeadlineScope()
{
    static std::once_flag s_once;
    std::call_once(s_once, PointEntries);
    m_pPrevious = t_pScope;
    t_pScope = this;
}

CHopDeadlineScope::~CHopDeadlineScope()
{
    t_pScope = m_pPrevious;
}

void CHopDeadlineScope::CutReceives()
{
    port::CMutexLock lock(m_mtx);
    m_bCut = true;
    if (m_socket != INVALID_SOCKET) {
        // The socket stays WinINet's, open: only its receiving ends.
        shutdown(m_socket, SD_RECEIVE);
    }
}

void CHopDeadlineScope::Closing(SOCKET s)
{
    port::CMutexLock lock(m_mtx);
    if (m_socket == s) {
        m_socket = INVALID_SOCKET;
    }
}

void CHopDeadlineScope::Sent(SOCKET s)
{
    port::CMutexLock lock(m_mtx);
    m_socket = s;
    if (m_bCut) {
        shutdown(s, SD_RECEIVE);
    }
}

}  // namespace port::detail
