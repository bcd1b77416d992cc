// A rule that one thread alone does something, for state that no lock guards
// because only that thread touches it. Members name the role as they would a
// lock (SHD_GUARDED_BY), so that clang checks that every use passes through
// IsCurrent; IsCurrent checks the rule itself at run time.
#pragma once

#include <atomic>

#include "port/sync.h"
#include "port/thread_annotations.h"
#include "port/types.h"

namespace port {

class SHD_CAPABILITY("role") COwnerThread {
public:
    COwnerThread() = default;
    COwnerThread(const COwnerThread&) = delete;
    COwnerThread& operator=(const COwnerThread&) = delete;

    // True on the owner thread: the first thread that ever asked, which then
    // keeps the role for good. The checker takes the role as held after the
    // call either way, so a caller acts on a false result and touches none of
    // the guarded state then.
    bool IsCurrent() SHD_ASSERT_CAPABILITY(this)
    {
        const DWORD dwSelf = GetCurrentThreadId();
        DWORD dwOwner = 0;
        return m_dwOwner.compare_exchange_strong(dwOwner, dwSelf, std::memory_order_relaxed) || dwOwner == dwSelf;
    }

private:
    std::atomic<DWORD> m_dwOwner{0};
};

}  // namespace port
