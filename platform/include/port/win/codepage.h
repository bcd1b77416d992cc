// Windows' part of port/codepage.h: the real WideCharToMultiByte and MultiByteToWideChar,
// with the system's ANSI code page behind CP_ACP.
#pragma once

#include "port/types.h"
