// The performance-transaction recorder. A long run makes a transaction per
// sink call, so only the most recent records are kept.
#include <atomic>
#include <deque>

#include "ZRCommon.h"
#include "ZRTestHooks.h"
#include "port/annotated_mutex.h"

namespace {

std::atomic<LONGLONG> s_llLastHandle{0};

port::CMutex s_mtxRecords;
std::deque<Util::Test::PerfRecord> s_queRecords SHD_GUARDED_BY(s_mtxRecords);

void Keep(Util::Test::PerfRecord&& record)
{
    port::CMutexLock lock(s_mtxRecords);
    // Makes room before adding, so the queue stays within the limit. The oldest record goes first,
    // which can drop a begin record while its end record is still kept.
    if (s_queRecords.size() >= Util::Test::ZR_PERF_RECORD_LIMIT) {
        s_queRecords.pop_front();
    }
    s_queRecords.push_back(std::move(record));
}

// A null pointer gives empty text, since building a std::wstring from null is undefined.
std::wstring Text(const wchar_t* psz)
{
    return psz ? std::wstring(psz) : std::wstring();
}

}  // namespace

namespace Util::Perf {

LONGLONG RecordTransBegin(const wchar_t* file, int line, int level, const wchar_t* function, const wchar_t* text)
{
    LONGLONG llHandle = ++s_llLastHandle;
    // The handle is taken before Keep locks, so with two threads handle 6 can be queued ahead of
    // handle 5.
    Keep(Util::Test::PerfRecord{true, llHandle, Text(file), line, level, Text(function), Text(text), 0});
    return llHandle;
}

LONGLONG RecordTransEnd(LONGLONG handle, const wchar_t* file, int line, int level, const wchar_t* function,
                        const wchar_t* text, int threshold)
{
    Keep(Util::Test::PerfRecord{false, handle, Text(file), line, level, Text(function), Text(text), threshold});
    return 0;
}

}  // namespace Util::Perf

namespace Util::Test {

std::vector<PerfRecord> GetPerfRecords()
{
    port::CMutexLock lock(s_mtxRecords);
    return std::vector<PerfRecord>(s_queRecords.begin(), s_queRecords.end());
}

void ClearPerfRecords()
{
    port::CMutexLock lock(s_mtxRecords);
    // The handle counter runs on, so later records do not reuse the handles of cleared ones.
    s_queRecords.clear();
}

}  // namespace Util::Test
