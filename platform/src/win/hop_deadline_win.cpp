#include "hop_deadline_win.h"

#include <atomic>
#include <mutex>

#include "import_entry_win.h"

namespace port::detail {

namespace {

using SendFunction = int(WSAAPI*)(SOCKET, const char*, int, int);
std::atomic<SendFunction> g_pfnSend{nullptr};  // written once, before the entry is changed

thread_local CHopDeadlineScope* t_pScope = nullptr;

int WSAAPI NotedSend(SOCKET s, const char* pBytes, int nLength, int nFlags)
{
    if (t_pScope != nullptr) {
        t_pScope->Sent(s);
    }
    return g_pfnSend.load(std::memory_order_acquire)(s, pBytes, nLength, nFlags);
}

void PointSend()
{
    // send is ordinal 19 of ws2_32 when imported by number.
    void** ppEntry = FindImportEntry(L"wininet.dll", "ws2_32.dll", "send", 19);
    if (ppEntry == nullptr) {
        return;
    }
    void* pPrevious = *ppEntry;
    g_pfnSend.store(reinterpret_cast<SendFunction>(pPrevious), std::memory_order_release);
    PointImportEntry(ppEntry, reinterpret_cast<void*>(&NotedSend), &pPrevious);
}

}  // namespace

CHopDeadlineScope::CHopDeadlineScope()
{
    static std::once_flag s_once;
    std::call_once(s_once, PointSend);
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

void CHopDeadlineScope::Sent(SOCKET s)
{
    port::CMutexLock lock(m_mtx);
    m_socket = s;
    if (m_bCut) {
        shutdown(s, SD_RECEIVE);
    }
}

}  // namespace port::detail
