// The POSIX part of port/message.h: the layer's per-thread message queue, its
// pump, and thread timers.
#pragma once

#include "port/types.h"

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;

using TIMERPROC = void (*)(HWND hwnd, UINT uMsg, UINT_PTR idEvent, DWORD dwTime);

// Blocks, without polling, until a message is posted to the calling thread or
// one of its timers is due. Returns 0 for WM_QUIT, nonzero otherwise (-1 on a
// bad argument). A due timer yields one WM_TIMER at a time; timer messages
// come only when no posted message is waiting. Missed periods are not made
// up: once a tick is taken, the timer is next due one period later.
BOOL GetMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL TranslateMessage(const MSG* lpMsg);
// Calls the timer procedure of a WM_TIMER message that carries one, if that
// timer of the calling thread is still set with that procedure.
LRESULT DispatchMessageW(const MSG* lpMsg);
// Any thread may post to any thread id; the target's queue is made on demand.
// An id that was never handed out fails with ERROR_INVALID_THREAD_ID.
BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int nExitCode);

// Thread timers only (hWnd must be null): the timer belongs to the calling
// thread and its procedure runs inside that thread's DispatchMessageW.
// nIDEvent naming a live timer of the thread replaces it (the period restarts);
// otherwise a new id is returned. Periods below 10 ms count as 10 ms, as on
// the original platform. Returns 0 on failure.
UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);
