// Why a sub-test failed: one line on standard error, "reason: <text>", which
// the run's report also takes as the failure text. The console's normal lines
// stay as they are. Server text and settings inside the reason came from
// outside and are escaped, so that they cannot forge a line.
#pragma once

#include <cstdio>
#include <string>

#include "port/crt.h"
#include "port/escape.h"
#include "port/types.h"

inline void PrintVerdictReason(const std::wstring& strReason)
{
    crt::fwprintf(stderr, L"reason: %s\n", port::EscapeOutsideText(strReason).c_str());
}

inline bool IsSuccessStatus(DWORD dwStatus)
{
    return dwStatus >= 200 && dwStatus <= 299;
}

// The answer's final status, and what kind of answer it was when that is not
// plain from the number.
inline std::wstring DescribeBadStatus(DWORD dwStatus)
{
    std::wstring strText = crt::format(L"the answer's status was %u, not 2xx", dwStatus);
    if (dwStatus >= 100 && dwStatus <= 199) {
        strText += L" (an interim answer alone)";
    } else if (dwStatus >= 300 && dwStatus <= 399) {
        strText += L" (a redirect that was not followed)";
    }
    return strText;
}
