// The deadline of the hop that the calling thread is sending, for what sees
// WinINet's receives on that thread: closing the request handle does not end
// a receive under Wine, and a server that trickles header lines never lets
// the receive time-out trip, so only a receive that knows the deadline can
// end such a hop in time (failing as a time-out, which the layer then reports
// as ERROR_INTERNET_TIMEOUT).
#pragma once

#include <chrono>
#include <optional>

namespace port::detail {

// Set by the layer around each HttpSendRequestW, on the sending thread.
class CHopDeadlineScope {
public:
    explicit CHopDeadlineScope(std::chrono::steady_clock::time_point tpDeadline);
    ~CHopDeadlineScope();
    CHopDeadlineScope(const CHopDeadlineScope&) = delete;
    CHopDeadlineScope& operator=(const CHopDeadlineScope&) = delete;

private:
    std::optional<std::chrono::steady_clock::time_point> m_previous;
};

// The deadline of the hop under way on this thread; nothing outside a send.
std::optional<std::chrono::steady_clock::time_point> CurrentHopDeadline();

}  // namespace port::detail
