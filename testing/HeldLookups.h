// A resolver for the port layer's resolver seam that holds every look-up
// until the test releases it: a name server that does not answer. The look-up
// tests of both systems share it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "port/http_hooks.h"

namespace shdtest {

// 127.0.0.1 in network byte order, as the resolver seam hands addresses back.
inline std::uint32_t LoopbackAddress()
{
    const unsigned char bytes[4] = {127, 0, 0, 1};
    std::uint32_t nAddress = 0;
    std::memcpy(&nAddress, bytes, sizeof nAddress);
    return nAddress;
}

// Held by a shared pointer, so that a look-up that its request let go of
// still finds it when it is released.
class CHeldLookups {
public:
    // Counts as started, then blocks until Release; answers 127.0.0.1.
    std::optional<std::uint32_t> Resolve()
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        ++m_nStarted;
        m_cv.wait(lock, [this] { return m_bReleased; });
        return LoopbackAddress();
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            m_bReleased = true;
        }
        m_cv.notify_all();
    }
    int Started()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_nStarted;
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_bReleased = false;
    int m_nStarted = 0;
};

// Lets the held look-ups go on and finish however the test ends, an assertion
// included, so that the next test finds the look-up pool empty.
class CReleaseHeldLookups {
public:
    explicit CReleaseHeldLookups(std::shared_ptr<CHeldLookups> spHeld) : m_spHeld(std::move(spHeld)) {}
    ~CReleaseHeldLookups()
    {
        m_spHeld->Release();
        port::testhooks::WaitForLookupsToFinish();
    }
    CReleaseHeldLookups(const CReleaseHeldLookups&) = delete;
    CReleaseHeldLookups& operator=(const CReleaseHeldLookups&) = delete;

private:
    std::shared_ptr<CHeldLookups> m_spHeld;
};

}  // namespace shdtest
