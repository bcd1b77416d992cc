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

#include "port/thread_annotations.h"

// The system's critical section is a lock that clang's lock rules can name:
// the attribute, given before <windows.h> defines the type, is the type's
// own, so that CRITICAL_SECTION stays the system's name for the system's type.
struct SHD_CAPABILITY("critical section") _RTL_CRITICAL_SECTION;

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <oleauto.h>
#include <unknwn.h>
// clang-format on

#undef Yield
