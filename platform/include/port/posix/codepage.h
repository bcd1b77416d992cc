// The POSIX part of port/codepage.h: the layer's own conversion. Its ANSI code page is Latin-1: byte n is
// U+00nn and back. UTF-8 decoding turns invalid sequences into U+FFFD.
#pragma once

#include "port/types.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;

// cch/cb of -1 means "up to and including the terminating zero". With an
// output size of 0 the required size is returned. 0 means failure.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int cchSrc, LPSTR dst, int cbDst, LPCSTR defaultChar,
                        BOOL* usedDefaultChar);
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int cbSrc, LPWSTR dst, int cchDst);
