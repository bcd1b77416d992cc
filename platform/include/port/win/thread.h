// Windows' part of port/thread.h: the C run-time's own _beginthreadex.
#pragma once

#include <process.h>
