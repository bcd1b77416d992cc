// Message boxes. The text of every box also goes to standard error as one
// line and to the observer (the run's report), as on every platform; the
// modal box itself is shown only when somebody can answer it: standard input
// is a console and the program has not turned boxes off (an unattended run,
// a run that writes a report). A box that nobody answers would hold the run
// for ever.
#pragma once

#include <functional>
#include <string>

#include "port/types.h"

namespace port {
// The real MessageBoxW behind the rules above; returns what the box returned,
// IDOK when none was shown.
int ShowMessageBox(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);

using MessageBoxObserver = std::function<void(const std::wstring& text, const std::wstring& caption)>;
// Called for every box, on the thread that shows it; an empty function removes it.
void SetMessageBoxObserver(MessageBoxObserver observer);
// Standard error stays quiet while false (tests that expect many boxes).
void SetMessageBoxEcho(bool echo);
// While false no modal box is shown, whatever standard input is.
void SetMessageBoxModal(bool modal);
}  // namespace port

// Every box of the code goes through the rules above.
#define MessageBoxW port::ShowMessageBox
