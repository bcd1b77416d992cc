// Runs the calling thread's message pump, where timer ticks arrive, until a
// condition holds or the time is up. Shared by the tests of everything that
// is driven by ticks.
#pragma once

#include <chrono>
#include <functional>

#include "port/message.h"

namespace shdtest {

// A quiet helper timer keeps GetMessageW from blocking past the limit when
// nothing else is due. afterDispatch runs after every dispatched message.
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20),
                      const std::function<void()>& afterDispatch = {})
{
    const UINT_PTR guard = SetTimer(nullptr, 0, 20, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool bDone = done();
    while (!bDone && std::chrono::steady_clock::now() < deadline) {
        MSG msg{};
        if (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            if (afterDispatch) {
                afterDispatch();
            }
        }
        bDone = done();
    }
    KillTimer(nullptr, guard);
    return bDone;
}

}  // namespace shdtest
