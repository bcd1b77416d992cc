// Windows' part of port/message.h: the real thread message queue, its pump
// and thread timers.
#pragma once

#include "port/types.h"
