// What the suites' verdicts say of an answer; the reason line itself is the
// harness's (ReasonLine.h).
#pragma once

#include <string>

#include "CSimpleHttpDownloader.h"
#include "ReasonLine.h"
#include "port/types.h"

inline bool IsSuccessStatus(DWORD dwStatus)
{
    return dwStatus >= 200 && dwStatus <= 299;
}

// The answer's final status and reason phrase, and what kind of answer it
// was when that is not plain from the number.
inline std::wstring DescribeBadStatus(DWORD dwStatus, const std::wstring& strStatusText)
{
    return CSimpleHttpDownloader::DescribeStatus(dwStatus, strStatusText);
}
