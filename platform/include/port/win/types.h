// Windows' part of port/types.h: the real Win32 scalar types, result codes,
// GUID, IUnknown and BSTR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "port/win/win32.h"
