// Test-only access to the common library's internals: only test targets see
// this folder (target zrcommon_testhooks), so the library's header shows the
// library. The functions live in the library itself, beside what they reach.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "ZRCommon.h"

namespace Util::Test {
struct AssertRecord {
    std::wstring message;
    std::wstring file;
    int line;
};
// Called for every assertion, on the thread that raises it, besides the line
// on standard error; an empty function removes it.
using AssertObserver = std::function<void(const AssertRecord&)>;
ZRCOMMON_API void SetAssertObserver(AssertObserver observer);

struct PerfRecord {
    bool begin;       // true for RecordTransBegin, false for RecordTransEnd
    LONGLONG handle;  // the value returned by the begin call (passed in to the end call)
    std::wstring file;
    int line;
    int level;
    std::wstring function;
    std::wstring text;
    int threshold;  // RecordTransEnd's last argument; 0 in a begin record
};
// The recorder keeps the most recent records only, oldest first.
inline constexpr size_t ZR_PERF_RECORD_LIMIT = 4096;
ZRCOMMON_API std::vector<PerfRecord> GetPerfRecords();
ZRCOMMON_API void ClearPerfRecords();

// Number of registered timers (sink, id pairs) of the calling thread.
ZRCOMMON_API size_t TimerCount();
// The periods, in milliseconds, of those registrations as last set.
ZRCOMMON_API std::vector<UINT> TimerPeriods();
// Timers set from now on tick nFactor times as often as asked (at least every
// millisecond); 1 restores the periods. TimerPeriods still gives the periods
// asked for. For tests that judge what a polling sink does with its answers,
// not when it polls: they need not wait half a second a tick.
ZRCOMMON_API void SetTimerSpeedUp(UINT nFactor);
}  // namespace Util::Test
