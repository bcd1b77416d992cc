// The POSIX part of port/msgbox.h. A console program has no window: a message
// box is one line on standard error and returns at once.
#pragma once

#include "port/types.h"

constexpr UINT MB_OK = 0x00000000;
constexpr int IDOK = 1;

// A null caption means the platform's default caption, "Error".
int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
