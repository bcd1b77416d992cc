// The state every box consults, kept once for both systems.
#include <cstdio>
#include <string>

#include "CoreInternal.h"
#include "MessageBoxState.h"
#include "port/annotated_mutex.h"
#include "port/msgbox.h"

namespace {
struct CMessageBoxState {
    port::CMutex m_mtx;
    port::MessageBoxObserver m_fnObserver SHD_GUARDED_BY(m_mtx);
    bool m_bEcho SHD_GUARDED_BY(m_mtx) = true;
    bool m_bModal SHD_GUARDED_BY(m_mtx) = true;
};

// Never destroyed: a worker may show a box while the process exits.
CMessageBoxState& State()
{
    static CMessageBoxState* s_pState = new CMessageBoxState;
    return *s_pState;
}
}  // namespace

namespace port {
void SetMessageBoxObserver(MessageBoxObserver observer)
{
    CMessageBoxState& state = State();
    port::CMutexLock lock(state.m_mtx);
    state.m_fnObserver = std::move(observer);
}

void SetMessageBoxEcho(bool echo)
{
    CMessageBoxState& state = State();
    port::CMutexLock lock(state.m_mtx);
    state.m_bEcho = echo;
}

void SetMessageBoxModal(bool modal)
{
    CMessageBoxState& state = State();
    port::CMutexLock lock(state.m_mtx);
    state.m_bModal = modal;
}
}  // namespace port

namespace port::detail {
bool TellMessageBox(LPCWSTR lpText, LPCWSTR lpCaption)
{
    const std::wstring text = lpText != nullptr ? lpText : L"";
    // A null caption means the system's default caption.
    const std::wstring caption = lpCaption != nullptr ? lpCaption : L"Error";
    port::MessageBoxObserver observer;
    bool bEcho = false;
    bool bModal = false;
    {
        CMessageBoxState& state = State();
        port::CMutexLock lock(state.m_mtx);
        observer = state.m_fnObserver;
        bEcho = state.m_bEcho;
        bModal = state.m_bModal;
    }
    if (bEcho) {
        WriteText(stderr, L"[" + caption + L"] " + text + L"\n");  // one write: lines from threads stay whole
        std::fflush(stderr);
    }
    // Outside the lock, so that an observer may show a box or replace itself.
    if (observer) {
        observer(text, caption);
    }
    return bModal;
}
}  // namespace port::detail
