// Load figures of the stand-in game proxy server, tried from outside as a user
// hammering it would: many sequential connections (resident set before and
// after, connections per second), many idle connections (how long another
// client waits, processor time while they sit), and a descriptor limit far
// below the clients it is offered (processor time at the limit, and whether
// it serves again once clients leave).
//
//   shd-standin-load [connections] [idle]      (defaults 50000 and 500)

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "StandinProcess.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The blank line at the end completes the header block, so the server has a whole request to
// answer without waiting for more.
const std::string kRequest = "Get /?cmd=GetRoomUserList&roomid=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Gives -1 when the status entry cannot be opened or has no VmRSS line.
long ResidentKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Skips the 6 characters of the label; strtol then passes over the padding and stops
            // at the unit, so "VmRSS:    5120 kB" gives 5120.
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// User and system time of the process so far.
double CpuMs(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last ')'. In "42 (a b) S 1" that is position 7, and 7 + 2 lands on the
    // state, S.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Fields after the name start at the state (3rd); utime and stime are 14th and 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
        }
    }
    // Both times are in clock ticks: at 100 ticks per second, 250 ticks become 2500 ms, and
    // nothing finer than 10 ms shows.
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// True only for an answer that starts with a 200 status line; no answer and any other status both
// count as failure.
bool Answered(unsigned port, int nTimeoutMs = 5000)
{
    const std::optional<std::string> answer = shdtest::Exchange(port, kRequest, nTimeoutMs);
    return answer && answer->rfind("HTTP/1.1 200 ", 0) == 0;
}

double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

// Returns 2 when a server does not start, 1 when a request that had to be answered was not, else
// 0. Memory, processor time and stop status are printed but never change the result. Each server
// lives in its own block, so the first is destroyed before the second is started.
int main(int argc, char** argv)
{
    // An argument that is not a number becomes 0, not the default.
    const unsigned nConnections = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 50000;
    const unsigned nIdle = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 500;
    int nExit = 0;

    // Room for the idle clients of this side.
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);

    {
        shdtest::CStandinProcess standin(SHD_STANDIN_PATH, {});
        const unsigned port = standin.WaitListening(10s);
        if (port == 0) {
            std::fprintf(stderr, "stand-in did not start\n");
            return 2;
        }
        // Warm-up: what the first requests make the server allocate for good should be in the
        // baseline, not in the growth. Failures here are not counted.
        for (int i = 0; i < 200; ++i) {
            Answered(port);
        }
        const long rssBefore = ResidentKiB(standin.Pid());
        std::printf("sequential: %u connections\n", nConnections);
        std::printf("  rss_kib after warm-up: %ld\n", rssBefore);
        unsigned nFailed = 0;
        const auto start = Clock::now();
        // Counts from 1 so that a progress line comes after 10000 finished connections, not before
        // the first.
        for (unsigned i = 1; i <= nConnections; ++i) {
            nFailed += Answered(port) ? 0 : 1;
            if (i % 10000 == 0) {
                std::printf("  rss_kib after %u: %ld\n", i, ResidentKiB(standin.Pid()));
            }
        }
        const double ms = MsSince(start);
        const long rssAfter = ResidentKiB(standin.Pid());
        // The rate covers failed connections too: 50000 in 25000 ms print as 2000.
        std::printf("  failed: %u\n  connections_per_s: %.0f\n  rss_growth_kib: %ld\n", nFailed,
                    nConnections * 1000.0 / ms, rssAfter - rssBefore);
        nExit |= nFailed != 0 ? 1 : 0;

        std::printf("idle: %u connections holding half a request\n", nIdle);
        std::vector<int> idle = shdtest::OpenIdleClients(port, nIdle);
        std::printf("  opened: %zu\n", idle.size());
        // Asked while the idle clients are still open, since the figure is how long they make
        // someone else wait.
        const auto answerStart = Clock::now();
        const bool bAnswered = Answered(port);
        std::printf("  another client answered: %s in %.1f ms\n", bAnswered ? "yes" : "NO", MsSince(answerStart));
        // Sampled after the other client's exchange, so the difference holds only the cost of
        // keeping idle connections; one fully busy core would show about 2000 ms.
        const double cpuStart = CpuMs(standin.Pid());
        std::this_thread::sleep_for(2s);
        std::printf("  cpu_ms over 2 s with them open: %.0f\n", CpuMs(standin.Pid()) - cpuStart);
        shdtest::CloseAll(idle);
        nExit |= bAnswered ? 0 : 1;

        standin.Signal(SIGTERM);
        const auto stopStart = Clock::now();
        const int nStatus = standin.Wait(10s);
        std::printf("stop on SIGTERM: exit %d in %.1f ms\n", nStatus, MsSince(stopStart));
    }

    {
        constexpr rlim_t kFileLimit = 64;
        // 256 clients against 64 descriptors, some of which the server needs for itself, so the
        // limit is reached with many clients still waiting.
        const unsigned nOffered = 4 * kFileLimit;
        shdtest::CStandinProcess standin(SHD_STANDIN_PATH, {}, kFileLimit);
        const unsigned port = standin.WaitListening(10s);
        if (port == 0) {
            std::fprintf(stderr, "stand-in with %lu descriptors did not start\n",
                         static_cast<unsigned long>(kFileLimit));
            return 2;
        }
        std::printf("descriptor limit %lu, %u idle clients offered\n", static_cast<unsigned long>(kFileLimit),
                    nOffered);
        std::vector<int> idle = shdtest::OpenIdleClients(port, nOffered);
        // At the limit accept fails while the listening socket stays readable, so a loop that
        // retries at once would show up here as a busy core.
        const double cpuStart = CpuMs(standin.Pid());
        std::this_thread::sleep_for(2s);
        std::printf("  cpu_ms over 2 s at the limit: %.0f\n", CpuMs(standin.Pid()) - cpuStart);
        // No answer is expected, hence the shorter timeout. The outcome is only printed.
        const bool bHeldOff = !Answered(port, 1000);
        std::printf("  a new client waits while all are held: %s\n", bHeldOff ? "yes" : "no");
        // The held connections must go first: the next request can be served only once descriptors
        // are free again.
        shdtest::CloseAll(idle);
        const auto answerStart = Clock::now();
        const bool bAnswered = Answered(port);
        std::printf("  answered once the clients left: %s in %.1f ms\n", bAnswered ? "yes" : "NO",
                    MsSince(answerStart));
        nExit |= bAnswered ? 0 : 1;
        standin.Signal(SIGTERM);
        std::printf("  stop on SIGTERM: exit %d\n", standin.Wait(10s));
    }
    return nExit;
}
