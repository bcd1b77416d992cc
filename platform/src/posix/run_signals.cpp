// The ending signals on Linux. Invariants: the set of ending signals is
// filled in once, by TakeEndingEvents before any thread exists, and only read
// afterwards; every thread blocks them, so that they stay pending until a
// signalfd of the watcher reads them.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>

#include "port/ending_hooks.h"
#include "port/run_signals.h"

namespace port {

namespace {
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t g_setEnding;
bool g_bEndingBlocked = false;

int SignalOf(EEnding eEnding)
{
    switch (eEnding) {
    case EEnding::Interrupt:
        return SIGINT;
    case EEnding::Terminate:
        return SIGTERM;
    case EEnding::HangUp:
        return SIGHUP;
    case EEnding::None:
        break;
    }
    return 0;
}

EEnding EndingOf(int nSignal)
{
    switch (nSignal) {
    case SIGINT:
        return EEnding::Interrupt;
    case SIGTERM:
        return EEnding::Terminate;
    case SIGHUP:
        return EEnding::HangUp;
    }
    return EEnding::None;
}
}  // namespace

void TakeEndingEvents()
{
    std::signal(SIGPIPE, SIG_IGN);
    sigemptyset(&g_setEnding);
    for (int nSignal : kEndingSignals) {
        struct sigaction current {};
        // nohup's ignored SIGHUP is kept. SIGINT is taken even when ignored:
        // a shell starts its background jobs with it ignored, and the user's
        // Ctrl-C or a script's kill -INT must still end the run with a report.
        if (nSignal == SIGHUP && ::sigaction(nSignal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            continue;
        }
        sigaddset(&g_setEnding, nSignal);
    }
    g_bEndingBlocked = ::pthread_sigmask(SIG_BLOCK, &g_setEnding, nullptr) == 0;
}

CEndingWait::CEndingWait()
{
    m_system.fdWake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (g_bEndingBlocked && !sigisemptyset(&g_setEnding)) {
        m_system.fdSignal.Reset(::signalfd(-1, &g_setEnding, SFD_CLOEXEC | SFD_NONBLOCK));
    }
}

CEndingWait::~CEndingWait() = default;

void CEndingWait::Wake()
{
    const std::uint64_t ullOne = 1;
    if (m_system.fdWake.Valid()) {
        [[maybe_unused]] const ssize_t nWritten = ::write(m_system.fdWake.Get(), &ullOne, sizeof(ullOne));
    }
}

EEnding CEndingWait::Wait(std::optional<std::chrono::milliseconds> limit)
{
    const int nWaitMs = limit ? static_cast<int>(std::max<std::chrono::milliseconds::rep>(limit->count(), 0)) : -1;
    pollfd fds[2] = {{m_system.fdWake.Get(), POLLIN, 0}, {m_system.fdSignal.Get(), POLLIN, 0}};
    if (::poll(fds, m_system.fdSignal.Valid() ? 2 : 1, nWaitMs) < 0) {
        return EEnding::None;  // EINTR
    }
    if (fds[0].revents & POLLIN) {
        std::uint64_t ullCount = 0;
        [[maybe_unused]] const ssize_t nRead = ::read(m_system.fdWake.Get(), &ullCount, sizeof(ullCount));
    }
    if (m_system.fdSignal.Valid() && (fds[1].revents & POLLIN)) {
        signalfd_siginfo info{};
        if (::read(m_system.fdSignal.Get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
            return EndingOf(static_cast<int>(info.ssi_signo));
        }
    }
    return EEnding::None;
}

void EndProcessOf(EEnding eEnding)
{
    const int nSignal = SignalOf(eEnding);
    std::signal(nSignal, SIG_DFL);
    sigset_t setOne;
    sigemptyset(&setOne);
    sigaddset(&setOne, nSignal);
    ::pthread_sigmask(SIG_UNBLOCK, &setOne, nullptr);
    ::raise(nSignal);
    std::_Exit(128 + nSignal);
}

void testhooks::DeliverEnding(EEnding eEnding)
{
    ::kill(::getpid(), SignalOf(eEnding));
}

}  // namespace port
