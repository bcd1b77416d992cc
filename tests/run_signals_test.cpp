// The events that end a run, as the run monitor's thread waits for them: each
// one delivered as the system delivers it (a signal on Linux; the console
// control handler called on a thread of its own on Windows, since Wine cannot
// send a console control event) comes out of the wait with its signal's
// name, and a wake-up is no event.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <csignal>
#endif

#include <chrono>
#include <thread>

#include "port/ending_hooks.h"
#include "port/run_signals.h"

namespace {

using namespace std::chrono_literals;

class EndingWaitTest : public ::testing::TestWithParam<port::EEnding> {
protected:
    // Idempotent: each case may be the first of the binary, in any order.
    static void SetUpTestSuite() { port::TakeEndingEvents(); }
};

// A hang-up that the program was started with ignored (nohup) stays ignored,
// as a user who asked for it wants: then no hang-up can reach the wait.
bool HangUpIgnoredAtStart()
{
#ifdef _WIN32
    return false;
#else
    struct sigaction action = {};
    return ::sigaction(SIGHUP, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
#endif
}

// An event delivered before the wait exists, and one delivered while it
// waits, are both taken; the wait never takes an event twice.
TEST_P(EndingWaitTest, EachEventEndsTheWaitOnceWithItsName)
{
    const port::EEnding eEnding = GetParam();
    if (eEnding == port::EEnding::HangUp && HangUpIgnoredAtStart()) {
        GTEST_SKIP() << "SIGHUP was ignored when the test started (nohup), and stays ignored";
    }
    port::testhooks::DeliverEnding(eEnding);
    {
        port::CEndingWait wait;
        // The hook's delivery may still be on its way: waited for, unbounded.
        port::EEnding eTaken = port::EEnding::None;
        while ((eTaken = wait.Wait(std::nullopt)) == port::EEnding::None) {
        }
        EXPECT_EQ(eTaken, eEnding);
        EXPECT_EQ(wait.Wait(0ms), port::EEnding::None);
    }
    port::CEndingWait wait;
    std::thread deliver([eEnding] { port::testhooks::DeliverEnding(eEnding); });
    port::EEnding eTaken = port::EEnding::None;
    while ((eTaken = wait.Wait(std::nullopt)) == port::EEnding::None) {
    }
    deliver.join();
    EXPECT_EQ(eTaken, eEnding);
}

INSTANTIATE_TEST_SUITE_P(Events, EndingWaitTest,
                         ::testing::Values(port::EEnding::Interrupt, port::EEnding::Terminate, port::EEnding::HangUp),
                         [](const ::testing::TestParamInfo<port::EEnding>& param) {
                             return port::EndingName(param.param).substr(3);
                         });

TEST(EndingWaitTest, AWakeUpEndsTheWaitWithoutAnEvent)
{
    port::TakeEndingEvents();
    port::CEndingWait wait;
    std::thread waker([&wait] { wait.Wake(); });
    EXPECT_EQ(wait.Wait(std::nullopt), port::EEnding::None);
    waker.join();
    EXPECT_EQ(port::EndingName(port::EEnding::Interrupt), "SIGINT");
    EXPECT_EQ(port::EndingName(port::EEnding::Terminate), "SIGTERM");
    EXPECT_EQ(port::EndingName(port::EEnding::HangUp), "SIGHUP");
}

}  // namespace
