// Message boxes: one line on standard error and the observer for every box,
// and the real modal box only when somebody can answer it.
#include <string>

#include "../shared/CoreInternal.h"
#include "port/annotated_mutex.h"
#include "port/msgbox.h"

#undef MessageBoxW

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

// A console handle answers GetConsoleMode; a file, a pipe or NUL does not.
bool InputIsConsole()
{
    DWORD dwMode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &dwMode) != FALSE;
}
}  // namespace

namespace port {
int ShowMessageBox(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType)
{
    const std::wstring text = lpText != nullptr ? lpText : L"";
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
        port::detail::WriteText(stderr, L"[" + caption + L"] " + text + L"\n");  // one write: lines stay whole
        std::fflush(stderr);
    }
    // Outside the lock, so that an observer may show a box or replace itself.
    if (observer) {
        observer(text, caption);
    }
    if (!bModal || !InputIsConsole()) {
        return IDOK;
    }
    return MessageBoxW(hWnd, lpText, lpCaption, uType);
}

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
