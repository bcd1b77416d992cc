// Why a test case failed: one line on standard error, "reason: <text>", which
// the run's report also takes as the failure text. The console's normal lines
// stay as they are. Text inside the reason that came from outside (server
// text, settings) is escaped, so that it cannot forge a line.
#pragma once

#include <cstdio>
#include <string>

#include "port/crt.h"
#include "port/escape.h"

inline void PrintVerdictReason(const std::wstring& strReason)
{
    crt::fwprintf(stderr, L"reason: %s\n", port::EscapeOutsideText(strReason).c_str());
}
