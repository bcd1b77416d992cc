// Message boxes: one line on standard error and the observer for every box,
// and the real modal box only when somebody can answer it.
#include <mutex>
#include <string>

#include "../shared/CoreInternal.h"
#include "port/msgbox.h"

#undef MessageBoxW

namespace {
struct CMessageBoxState {
    std::mutex m_mtx;
    port::MessageBoxObserver m_fnObserver;
    bool m_bEcho = true;
    bool m_bModal = true;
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
        std::lock_guard<std::mutex> lock(State().m_mtx);
        observer = State().m_fnObserver;
        bEcho = State().m_bEcho;
        bModal = State().m_bModal;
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
    std::lock_guard<std::mutex> lock(State().m_mtx);
    State().m_fnObserver = std::move(observer);
}

void SetMessageBoxEcho(bool echo)
{
    std::lock_guard<std::mutex> lock(State().m_mtx);
    State().m_bEcho = echo;
}

void SetMessageBoxModal(bool modal)
{
    std::lock_guard<std::mutex> lock(State().m_mtx);
    State().m_bModal = modal;
}
}  // namespace port
