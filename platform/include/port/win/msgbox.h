// Windows' part of port/msgbox.h. The modal box is shown only when somebody
// can answer it: standard input is a console and the program has not turned
// boxes off (an unattended run, a run that writes a report). A box that nobody
// answers would hold the run for ever.
#pragma once

#include "port/types.h"

namespace port {
// The real MessageBoxW behind the rules above; returns what the box returned,
// IDOK when none was shown.
int ShowMessageBox(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
}  // namespace port

// Every box of the code goes through the rules above.
#define MessageBoxW port::ShowMessageBox
