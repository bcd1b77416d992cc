// Win32 scalar types, result codes, GUID, IUnknown and BSTR, the names the
// system is written against: on Windows the system's own (<windows.h>), elsewhere
// the layer's definitions of them.
#pragma once

#ifdef _WIN32
#include "port/win/types.h"
#else
#include "port/posix/types.h"
#endif
