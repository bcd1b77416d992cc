// The few socket calls of the scripted server that differ between POSIX and
// Winsock, so that one server serves the tests of both builds. A socket is an
// int here: Winsock's handles are small numbers too. Each system's part is
// picked here, as the product's public headers pick theirs.
#pragma once

#ifdef _WIN32
#include "SocketCompat_win.h"
#else
#include "SocketCompat_posix.h"
#endif
