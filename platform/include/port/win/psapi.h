// Windows' part of port/psapi.h: the real process status calls.
#pragma once

#include "port/types.h"

#include <psapi.h>
