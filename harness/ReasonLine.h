// Why a test case failed: one line on standard error, "reason: <text>", which
// the run's report also takes as the failure text. The console's normal lines
// stay as they are. Text inside the reason that came from outside (server
// text, settings) is escaped, so that it cannot forge a line.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include "port/crt.h"
#include "port/escape.h"

// Who writes a verdict's reason, escaped already: the program, which names
// the test case in the line and keeps the reason for the run's summary and
// its report. Without one the line is "reason: <text>". Called on the thread
// that judges.
using VerdictReasonSink = std::function<void(const std::wstring& strEscapedReason)>;

inline VerdictReasonSink& VerdictReasonSinkSlot()
{
    static VerdictReasonSink s_fnSink;
    return s_fnSink;
}

// Set before the first test case runs and cleared after the last.
inline void SetVerdictReasonSink(VerdictReasonSink fnSink)
{
    VerdictReasonSinkSlot() = std::move(fnSink);
}

inline void PrintVerdictReason(const std::wstring& strReason)
{
    const std::wstring strEscaped = port::EscapeOutsideText(strReason);
    if (VerdictReasonSinkSlot()) {
        VerdictReasonSinkSlot()(strEscaped);
        return;
    }
    crt::fwprintf(stderr, L"reason: %s\n", strEscaped.c_str());
}
