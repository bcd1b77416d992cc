// What the suites' verdicts say of an answer; the reason line itself is the
// harness's (ReasonLine.h).
#pragma once

#include "ReasonLine.h"
#include "port/types.h"

inline bool IsSuccessStatus(DWORD dwStatus)
{
    return dwStatus >= 200 && dwStatus <= 299;
}
