// Win32 scalar types, result codes, GUID, IUnknown and BSTR: the real ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "port/win32.h"
