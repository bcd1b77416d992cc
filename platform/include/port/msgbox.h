// Message boxes. The text of every box goes to standard error as one line and
// to the observer (the run's report) on both systems; only Windows may also
// show the modal box, and only when somebody can answer it.
#pragma once

#include <functional>
#include <string>

#include "port/types.h"

namespace port {
using MessageBoxObserver = std::function<void(const std::wstring& text, const std::wstring& caption)>;
// Called for every box, on the thread that shows it; an empty function removes it.
void SetMessageBoxObserver(MessageBoxObserver observer);
// Standard error stays quiet while false (tests that expect many boxes).
void SetMessageBoxEcho(bool echo);
// While false no box waits for an answer, whatever standard input is (only
// Windows shows a modal one at all).
void SetMessageBoxModal(bool modal);
}  // namespace port

#ifdef _WIN32
#include "port/win/msgbox.h"
#else
#include "port/posix/msgbox.h"
#endif
