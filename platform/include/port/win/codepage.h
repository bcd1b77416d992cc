// Code-page conversion: the real WideCharToMultiByte and MultiByteToWideChar,
// with the system's ANSI code page behind CP_ACP.
#pragma once

#include "port/types.h"
