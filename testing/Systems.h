// Which system the tests run on. A test that cannot run on one of them says so
// at its top, where every run's output shows it:
//     if (shdtest::kWindows) { GTEST_SKIP() << "why"; }
#pragma once

#ifdef _WIN32
#include "port/windows.h"
#endif

namespace shdtest {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Wine answers a few calls other than Windows does; its ntdll.dll exports a
// function that Windows' does not have.
inline bool UnderWine()
{
#ifdef _WIN32
    const HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
    return hNtdll != nullptr && GetProcAddress(hNtdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace shdtest
