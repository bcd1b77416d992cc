// Windows' part of port/wininet.h: the real WinINet.
#pragma once

#include "port/types.h"

#include <wininet.h>
