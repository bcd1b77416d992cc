// The Windows headers behind port/types.h, in the order they need: Winsock 2 before <windows.h>,
// which would otherwise pull in the old Winsock. <winbase.h> defines a Yield()
// macro that would rename the spin round's member.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <oleauto.h>
#include <unknwn.h>
// clang-format on

#undef Yield
