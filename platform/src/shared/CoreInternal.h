// Shared between the core sources of the port layer; not part of its interface.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "port/types.h"

namespace port::detail {
// Takes the next process-unique thread id without binding it to a thread, so
// that a thread's creator can learn the id before the thread runs.
DWORD NewThreadId();
// Binds an id from NewThreadId to the calling thread.
void AdoptThreadId(DWORD id);
// True for ids that have been handed out to some thread.
bool IsIssuedThreadId(DWORD id);

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::wstring DecodeUtf8(const char* text, std::size_t length);
// Surrogates and values above U+10FFFF become U+FFFD.
std::string EncodeUtf8(const wchar_t* text, std::size_t length);
// Writes wide text to a stream, as the console or file wants it; false when
// not all of it was written.
bool WriteText(std::FILE* stream, const std::wstring& text);
}  // namespace port::detail
