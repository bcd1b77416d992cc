// A console program has no window: a message box is one line on standard
// error and returns at once. Tests can watch every box.
#pragma once

#include <functional>
#include <string>

#include "port/types.h"

constexpr UINT MB_OK = 0x00000000;
constexpr int IDOK = 1;

// A null caption means the platform's default caption, "Error".
int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);

namespace port {
using MessageBoxObserver = std::function<void(const std::wstring& text, const std::wstring& caption)>;
// Called for every box, on the thread that shows it; an empty function removes it.
void SetMessageBoxObserver(MessageBoxObserver observer);
// Standard error stays quiet while false (tests that expect many boxes).
void SetMessageBoxEcho(bool echo);
}  // namespace port
