// Code-page conversion (WideCharToMultiByte, MultiByteToWideChar): on Windows
// the system's, with its ANSI code page behind CP_ACP; elsewhere the layer's,
// whose ANSI code page is Latin-1.
#pragma once

#ifdef _WIN32
#include "port/win/codepage.h"
#else
#include "port/posix/codepage.h"
#endif
