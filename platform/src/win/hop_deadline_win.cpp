#include "hop_deadline_win.h"

#include <atomic>
#include <mutex>

#include "import_entry_win.h"
#include "port/http_settings.h"

namespace port::detail {

namespace {

using SendFunction = int(WSAAPI*)(SOCKET, const char*, int, int);
using CloseFunction = int(WSAAPI*)(SOCKET);
// Each written before its entry is changed, and null again where the entry
// could not be.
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

// Points WinINet's entry of ws2_32's pszName (wOrdinal where imported by
// number) at pfnNew; false when it is left as it was. The previous function is
// stored before the entry changes, so that a call through the new entry finds
// it.
template <typename Function>
bool Point(const char* pszName, WORD wOrdinal, std::atomic<Function>& pfnPrevious, Function pfnNew)
{
    void** ppEntry = FindImportEntry(L"wininet.dll", "ws2_32.dll", pszName, wOrdinal);
    if (ppEntry == nullptr) {
        return false;
    }
    void* pPrevious = *ppEntry;
    pfnPrevious.store(reinterpret_cast<Function>(pPrevious), std::memory_order_release);
    if (!PointImportEntry(ppEntry, reinterpret_cast<void*>(pfnNew), &pPrevious)) {
        pfnPrevious.store(nullptr, std::memory_order_release);
        return false;
    }
    return true;
}

void PointEntries()
{
    // The answer watch first: it tells WinINet's entries by the real
    // functions they hold, so it must find them before these calls are
    // put in front. The close before the send, and the send only where the
    // close is noted: a socket noted is then always forgotten when it goes.
    port::PrepareHttpJudgement();
    if (Point<CloseFunction>("closesocket", 3, g_pfnClose, &NotedCloseSocket)) {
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
