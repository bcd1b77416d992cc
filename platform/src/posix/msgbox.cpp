// Message boxes as one line on standard error.
#include <cstdio>
#include <string>

#include "../shared/CoreInternal.h"
#include "port/annotated_mutex.h"
#include "port/msgbox.h"

namespace {
struct CMessageBoxState {
    port::CMutex m_mtx;
    port::MessageBoxObserver m_fnObserver SHD_GUARDED_BY(m_mtx);
    bool m_bEcho SHD_GUARDED_BY(m_mtx) = true;
};

// Never destroyed: a worker may show a box while the process exits.
CMessageBoxState& State()
{
    static CMessageBoxState* s_pState = new CMessageBoxState;
    return *s_pState;
}
}  // namespace

int MessageBoxW(HWND /*hWnd*/, LPCWSTR lpText, LPCWSTR lpCaption, UINT /*uType*/)
{
    const std::wstring text = lpText != nullptr ? lpText : L"";
    const std::wstring caption = lpCaption != nullptr ? lpCaption : L"Error";
    port::MessageBoxObserver observer;
    bool echo = false;
    {
        CMessageBoxState& state = State();
        port::CMutexLock lock(state.m_mtx);
        observer = state.m_fnObserver;
        echo = state.m_bEcho;
    }
    if (echo) {
        const std::wstring line = L"[" + caption + L"] " + text + L"\n";
        const std::string bytes = port::detail::EncodeUtf8(line.data(), line.size());
        std::fwrite(bytes.data(), 1, bytes.size(), stderr);  // one call: lines from threads stay whole
        std::fflush(stderr);
    }
    // Outside the lock, so that an observer may show a box or replace itself.
    if (observer) {
        observer(text, caption);
    }
    return IDOK;
}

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

void SetMessageBoxModal(bool /*modal*/)
{
    // No box here ever waits for an answer.
}
}  // namespace port
