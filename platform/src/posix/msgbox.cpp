// Message boxes as one line on standard error: a console program has no
// window, so no box waits for an answer.
#include "port/msgbox.h"
#include "../shared/MessageBoxState.h"

int MessageBoxW(HWND /*hWnd*/, LPCWSTR lpText, LPCWSTR lpCaption, UINT /*uType*/)
{
    port::detail::TellMessageBox(lpText, lpCaption);
    return IDOK;
}
