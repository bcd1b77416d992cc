// Runs the calling thread's message pump, where timer ticks arrive, until a
// condition holds or the time is up. Shared by the tests of everything that
// is driven by ticks.
#pragma once

#include <chrono>
#include <functional>

#include "port/message.h"
#include "port/sync.h"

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

// Takes every message posted to the calling thread off its queue, without
// blocking: a marker goes in last, and posted messages come out before any
// timer tick. Fixtures call it so that no test sees what another one left.
inline void DrainPostedMessages()
{
    constexpr UINT kMarker = WM_USER + 0x7A11;
    const LPARAM lMarker = reinterpret_cast<LPARAM>(&kMarker);
    if (!PostThreadMessageW(GetCurrentThreadId(), kMarker, 0, lMarker)) {
        return;
    }
    for (;;) {
        MSG msg{};
        if (GetMessageW(&msg, nullptr, 0, 0) < 0) {
            return;
        }
        if (msg.message == kMarker && msg.lParam == lMarker) {
            return;
        }
    }
}

}  // namespace shdtest
