// Process handles and the working set, read from /proc.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "port/psapi.h"
#include "port/sync.h"

namespace {
// Only the current process can be opened; its handle is this object's address.
char s_currentProcessTag;

HANDLE CurrentProcessHandle()
{
    return &s_currentProcessTag;
}

// The platform's pseudo handle of the current process, accepted as well.
HANDLE PseudoCurrentProcess()
{
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
}

SIZE_T ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    unsigned long long sizePages = 0;
    unsigned long long residentPages = 0;
    // The total size comes first in the line and is read only to reach the resident count; if
    // either number fails to parse, the result is 0.
    if (!(statm >> sizePages >> residentPages)) {
        return 0;
    }
    const long page = sysconf(_SC_PAGESIZE);
    return static_cast<SIZE_T>(residentPages * static_cast<unsigned long long>(page > 0 ? page : 4096));
}

// The name must be followed directly by a colon, so a longer field that merely starts with it is
// passed over. For "VmHWM:  5120 kB", strtoull skips the blanks, stops before "kB", and 5120 *
// 1024 gives 5242880 bytes. A missing field gives 0.
SIZE_T StatusKilobytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t fieldLen = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, fieldLen, field) == 0 && line.size() > fieldLen && line[fieldLen] == ':') {
            return static_cast<SIZE_T>(std::strtoull(line.c_str() + fieldLen + 1, nullptr, 10)) * 1024u;
        }
    }
    return 0;
}
}  // namespace

HANDLE OpenProcess(DWORD /*desiredAccess*/, BOOL /*inheritHandle*/, DWORD processId)
{
    if (processId != GetCurrentProcessId()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CurrentProcessHandle();
}

// OpenProcess hands out the address of a static object, so there is nothing to release.
BOOL CloseHandle(HANDLE /*h*/)
{
    return TRUE;
}

BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb)
{
    if (process != CurrentProcessHandle() && process != PseudoCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Checked before the memset, which would otherwise write past a buffer shorter than the
    // structure.
    if (counters == nullptr || cb < sizeof(PROCESS_MEMORY_COUNTERS)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memset(counters, 0, sizeof(PROCESS_MEMORY_COUNTERS));
    counters->cb = sizeof(PROCESS_MEMORY_COUNTERS);
    counters->WorkingSetSize = ResidentBytes();
    // Needs WorkingSetSize already set: the maximum keeps the peak from falling below the current
    // size when VmHWM is missing and reads as 0.
    counters->PeakWorkingSetSize = std::max(StatusKilobytes("VmHWM"), counters->WorkingSetSize);
    return TRUE;
}
