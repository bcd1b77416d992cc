// Message boxes: one line on standard error and the observer for every box
// (the shared part), and the real modal box only when somebody can answer it.
#include "../shared/MessageBoxState.h"
#include "port/msgbox.h"

namespace {
// A console handle answers GetConsoleMode; a file, a pipe or NUL does not.
bool InputIsConsole()
{
    DWORD dwMode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &dwMode) != FALSE;
}
}  // namespace

int MessageBoxW(std::nullptr_t /*hWnd*/, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType)
{
    if (!port::detail::TellMessageBox(lpText, lpCaption) || !InputIsConsole()) {
        return IDOK;
    }
    // The system's own box, through its declaration with a window handle.
    return ::MessageBoxW(HWND{nullptr}, lpText, lpCaption, uType);
}
