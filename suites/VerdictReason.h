// What the suites' verdicts say of an answer; the reason line itself is the
// harness's (ReasonLine.h).
#pragma once

#include <string>

#include "ReasonLine.h"
#include "port/crt.h"
#include "port/types.h"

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
