// The C run-time calls the system makes, with the Windows rules for wide
// formats: "%s" and "%c" take wide text, "%hs" narrow, "%d" a 32-bit value,
// "%llu"/"%I64u" 64-bit, "%ld"/"%lu" 32-bit (long is 32 bits there). Narrow
// text ("%hs", "%S") is read as UTF-8. Wide text leaves the process as UTF-8.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>

#include "port/types.h"

namespace crt {
std::wstring vformat(const wchar_t* fmt, va_list args);
std::wstring format(const wchar_t* fmt, ...);

int wprintf(const wchar_t* fmt, ...);
int fwprintf(std::FILE* stream, const wchar_t* fmt, ...);
// Unbounded, as the original: the caller's buffer must be large enough.
int _swprintf(wchar_t* buffer, const wchar_t* fmt, ...);
// Writes at most count characters, terminator included: a text that does not
// fit is cut, still terminated, and -1 is returned. A null buffer with count 0
// returns the length needed.
int _snwprintf(wchar_t* buffer, std::size_t count, const wchar_t* fmt, ...);

// Path and mode are wide; the path is opened as UTF-8.
std::FILE* _wfopen(const wchar_t* path, const wchar_t* mode);
int fclose(std::FILE* stream);
int getchar();
// Nonzero when the descriptor is a terminal.
int _isatty(int fd);

// Sets a UTF-8 locale and line-buffers the console; the first call of a program.
void SetupConsole();

// Flushes standard output and returns the errno value of the first write to
// it that failed (a full disk, a device error), or 0. A reader that went away
// (EPIPE) is not counted: the program goes on without its audience.
int StdoutWriteError();

std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);
}  // namespace crt

namespace port {
// Called with the text of every formatted print to a stream, on the printing
// thread, before the text is written; an empty function removes it. Lets the
// program keep what each test case printed.
using ConsoleObserver = std::function<void(std::FILE* stream, const std::wstring& text)>;
void SetConsoleObserver(ConsoleObserver observer);
}  // namespace port
