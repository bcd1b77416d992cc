// Windows' part of port/child_process.h: the process handle, and the job
// object that stands for the child's process group.
#pragma once

struct rusage;  // none on Windows: Wait leaves the caller's untouched

namespace port::detail {
struct CChildSystemPart {
    void* hProcess = nullptr;
    void* hJob = nullptr;  // kept after the wait: the group outlives its leader
};
}  // namespace port::detail
