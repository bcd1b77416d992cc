// The thread message queue, its pump and thread timers: the real ones.
#pragma once

#include "port/types.h"
