// Windows' part of port/msgbox.h. The modal box is shown only when somebody
// can answer it: standard input is a console and the program has not turned
// boxes off (an unattended run, a run that writes a report). A box that nobody
// answers would hold the run for ever.
//
// The code's boxes have no owner window: a console program has none. A box
// called with nullptr for its window takes the overload below, an exact
// match where the system's MessageBoxW needs a conversion, so every box of
// the code goes through the rules above while the system's name and its own
// function stay what they are.
#pragma once

#include <cstddef>

#include "port/types.h"

int MessageBoxW(std::nullptr_t hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
