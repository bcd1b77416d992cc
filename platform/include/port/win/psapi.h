// Process handles and the working-set read: the real process status calls.
#pragma once

#include "port/types.h"

#include <psapi.h>
