// Prints the downloader's figures side by side with what a user would pick
// instead (plain libcurl, plain sockets, the libcurl multi interface). The
// contenders alternate in rounds so that the machine's drift hits all alike,
// and every one of them does the owner's whole job: it extracts the nine
// values of the room list answer (the first of each name, decoded from
// UTF-8). Beside the times it counts, per download, what a busy machine
// cannot move: allocations, context switches, the spinning waits' yields and
// system calls (from perf_event_open, or from strace -c where the kernel
// refuses it).
//
// The built-in scripted server runs in a process of its own, so that every
// processor-time and every count figure is the client's alone (the names end
// in _client where that is not obvious).
//
//   shd-bench [--url http://ADDRESS[:PORT][/PATH]] [--downloads N] [--busy N]
//             [--cpus N] [--owner wait|poll] [--poll-ms N] [--har FILE]
//
// --busy N runs N threads of its own that compute without pause for the whole
// run, as other programs would on a busy machine; their processor time is
// left out of the figures. --cpus N pins the benchmark, client and server, to
// N processors. --owner poll collects the downloader's finished tasks from a
// timer of the common library every --poll-ms (10 ms, the shortest a thread
// timer has, by default), as the room user list service does every 500 ms,
// in place of waiting on each completion; every tick collects every task that
// has finished, where the service takes one.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "CSimpleHttpDownloader.h"
#include "CTestCaseMgr.h"
#include "HarWriter.h"
#include "HeaderValueText.h"
#include "ITestCase.h"
#include "ScriptedHttpServer.h"
#include "ZRCommon.h"
#include "port/answer_fields.h"
#include "port/ascii.h"
#include "port/decimal.h"
#include "port/escape.h"
#include "port/http_exchange.h"
#include "port/internet_handle.h"
#include "port/message.h"
#include "port/spin.h"
#include "port/windows.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- allocations

// Every allocation of the process through operator new, and libcurl's through
// the functions it was handed at its initialisation.
std::atomic<std::uint64_t> g_ullNews{0};
std::atomic<std::uint64_t> g_ullCurlAllocs{0};

void* CountedNew(std::size_t size)
{
    g_ullNews.fetch_add(1, std::memory_order_relaxed);
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc, hicpp-no-malloc)
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

// NOLINTBEGIN(cppcoreguidelines-no-malloc, hicpp-no-malloc, misc-new-delete-overloads, cert-dcl54-cpp,
// hicpp-new-delete-operators)
void* operator new(std::size_t size)
{
    return CountedNew(size);
}
void* operator new[](std::size_t size)
{
    return CountedNew(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    g_ullNews.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size != 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    g_ullNews.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size != 0 ? size : 1);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

namespace {

void* CurlMalloc(size_t size)
{
    g_ullCurlAllocs.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size);
}
void CurlFree(void* p)
{
    std::free(p);
}
void* CurlRealloc(void* p, size_t size)
{
    g_ullCurlAllocs.fetch_add(1, std::memory_order_relaxed);
    return std::realloc(p, size);
}
char* CurlStrdup(const char* text)
{
    g_ullCurlAllocs.fetch_add(1, std::memory_order_relaxed);
    return strdup(text);
}
void* CurlCalloc(size_t n, size_t size)
{
    g_ullCurlAllocs.fetch_add(1, std::memory_order_relaxed);
    return std::calloc(n, size);
}
// NOLINTEND(cppcoreguidelines-no-malloc, hicpp-no-malloc, misc-new-delete-overloads, cert-dcl54-cpp,
// hicpp-new-delete-operators)

struct Target {
    std::string url;   // http://host:port/path
    std::string host;  // dotted address or name
    int port = 80;
    std::string path;  // path and query
};

// A command-line word as the console may show it: quoted, control bytes
// escaped.
std::string Shown(const std::string& word)
{
    std::wstring wide;
    for (char ch : word) {
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(ch)));
    }
    const std::wstring escaped = port::EscapeOutsideText(wide);
    std::string out = "\"";
    for (wchar_t ch : escaped) {
        out.push_back(static_cast<char>(ch));  // Latin-1 in, so each one is a byte again
    }
    return out + "\"";
}

// Digits only, within [min, max].
std::optional<unsigned long> ParseCount(const std::string& text, unsigned long min, unsigned long max)
{
    const std::optional<std::uint64_t> value = port::ParseDecimal(text, max);
    if (!value || *value < min) {
        return std::nullopt;
    }
    return static_cast<unsigned long>(*value);
}

// http://ADDRESS[:PORT][/PATH]: the raw-socket contender connects to the
// address itself, so it is a dotted IPv4 address or localhost.
std::optional<Target> ParseUrl(const std::string& url)
{
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) {
        return std::nullopt;
    }
    Target t;
    t.url = url;
    const std::string rest = url.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    const std::string hostport = rest.substr(0, slash);
    t.path = slash == std::string::npos ? "/" : rest.substr(slash);
    const std::size_t colon = hostport.find(':');
    t.host = hostport.substr(0, colon);
    if (colon != std::string::npos) {
        const auto port = ParseCount(hostport.substr(colon + 1), 1, 65535);
        if (!port) {
            return std::nullopt;
        }
        t.port = static_cast<int>(*port);
    }
    in_addr probe{};
    if (t.host != "localhost" && inet_pton(AF_INET, t.host.c_str(), &probe) != 1) {
        return std::nullopt;
    }
    return t;
}

// Threads that compute without pause while they run, and what processor time
// they took, so that the figures can leave it out.
class CBusyThreads {
public:
    explicit CBusyThreads(unsigned n)
    {
        for (unsigned i = 0; i < n; ++i) {
            m_vecThreads.emplace_back([this] {
                {
                    std::lock_guard<std::mutex> lock(m_mtxTids);
                    m_setTids.insert(static_cast<pid_t>(syscall(SYS_gettid)));
                }
                Compute();
            });
        }
    }
    ~CBusyThreads()
    {
        m_bStop.store(true);
        for (std::thread& t : m_vecThreads) {
            t.join();
        }
    }
    CBusyThreads(const CBusyThreads&) = delete;
    CBusyThreads& operator=(const CBusyThreads&) = delete;

    double CpuMs() const
    {
        double ms = 0;
        for (const std::thread& t : m_vecThreads) {
            clockid_t clock;
            timespec ts{};
            if (pthread_getcpuclockid(const_cast<std::thread&>(t).native_handle(), &clock) == 0 &&
                clock_gettime(clock, &ts) == 0) {
                ms += static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
            }
        }
        return ms;
    }

    // The kernel's thread ids of the computing threads, so that what is
    // counted per thread can leave them out.
    std::set<pid_t> Tids() const
    {
        std::lock_guard<std::mutex> lock(m_mtxTids);
        return m_setTids;
    }

    // Their context switches: the machine takes the processor from them too.
    long Switches() const
    {
        long total = 0;
        for (const pid_t tid : Tids()) {
            std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.find("voluntary_ctxt_switches:") != std::string::npos) {
                    total += std::atol(line.c_str() + line.find(':') + 1);
                }
            }
        }
        return total;
    }

private:
    void Compute()
    {
        volatile unsigned x = 1;
        while (!m_bStop.load(std::memory_order_relaxed)) {
            for (int i = 0; i < 10000; ++i) {
                x = x * 1664525u + 1013904223u;
            }
        }
    }

    std::atomic<bool> m_bStop{false};
    mutable std::mutex m_mtxTids;
    std::set<pid_t> m_setTids;
    std::vector<std::thread> m_vecThreads;
};

const CBusyThreads* g_pBusy = nullptr;

// ---------------------------------------------------------------- counts

// Counters of the kernel's performance events, one per thread of the process
// (the computing threads of --busy left out) for one stretch of the run. A
// thread that starts during the stretch is counted once it ends, so the
// stretches run after a warm-up that has started the threads they use.
class CPerfCounters {
public:
    enum Event { kSyscalls, kInstructions, kEvents };

    CPerfCounters()
    {
        for (int e = 0; e < kEvents; ++e) {
            if (Why(static_cast<Event>(e)).empty()) {
                Open(static_cast<Event>(e));
            }
        }
    }
    ~CPerfCounters()
    {
        for (auto& fds : m_fds) {
            for (const int fd : fds) {
                close(fd);
            }
        }
    }
    CPerfCounters(const CPerfCounters&) = delete;
    CPerfCounters& operator=(const CPerfCounters&) = delete;

    // The count so far, or nothing where the machine gives none.
    std::optional<std::uint64_t> Read(Event e) const
    {
        if (!Why(e).empty()) {
            return std::nullopt;
        }
        std::uint64_t total = 0;
        for (const int fd : m_fds[e]) {
            std::uint64_t value = 0;
            if (read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
                total += value;
            }
        }
        return total;
    }

    // Why the machine gives no count of e; empty when it does. Found out once.
    static const std::string& Why(Event e)
    {
        static const std::string s_why[kEvents] = {Probe(kSyscalls), Probe(kInstructions)};
        return s_why[e];
    }

private:
    static bool Attr(Event e, perf_event_attr& attr, std::string& why)
    {
        attr = perf_event_attr{};
        attr.size = sizeof attr;
        attr.inherit = 1;
        if (e == kInstructions) {
            attr.type = PERF_TYPE_HARDWARE;
            attr.config = PERF_COUNT_HW_INSTRUCTIONS;
            attr.exclude_kernel = 1;
            attr.exclude_hv = 1;
            return true;
        }
        // Every system call enters the raw_syscalls tracepoint; its number is
        // found in the tracing file system, where that is mounted.
        for (const char* dir : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
            std::ifstream id(std::string(dir) + "/events/raw_syscalls/sys_enter/id");
            unsigned long long value = 0;
            if (id >> value) {
                attr.type = PERF_TYPE_TRACEPOINT;
                attr.config = value;
                return true;
            }
        }
        why = "no tracing file system with the raw_syscalls tracepoint";
        return false;
    }

    static int OpenOne(const perf_event_attr& attr, pid_t tid)
    {
        return static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, 0));
    }

    static std::string Probe(Event e)
    {
        perf_event_attr attr{};
        std::string why;
        if (!Attr(e, attr, why)) {
            return why;
        }
        const int fd = OpenOne(attr, 0);
        if (fd < 0) {
            return "perf_event_open: " + std::error_code(errno, std::generic_category()).message();
        }
        close(fd);
        return std::string();
    }

    void Open(Event e)
    {
        perf_event_attr attr{};
        std::string why;
        if (!Attr(e, attr, why)) {
            return;
        }
        const std::set<pid_t> busy = g_pBusy != nullptr ? g_pBusy->Tids() : std::set<pid_t>();
        DIR* dir = opendir("/proc/self/task");
        if (dir == nullptr) {
            return;
        }
        while (const dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): one reader
            const pid_t tid = std::atoi(entry->d_name);
            if (tid <= 0 || busy.count(tid) != 0) {
                continue;
            }
            const int fd = OpenOne(attr, tid);
            if (fd >= 0) {
                m_fds[e].push_back(fd);
            }
        }
        closedir(dir);
    }

    std::vector<int> m_fds[kEvents];
};

// System calls of this process over one stretch, counted by strace -c
// attached to every thread of it, for a machine that refuses
// perf_event_open. strace stops every thread at every call, so the
// stretches it counts are run apart from the timed ones; the spinning waits
// are bounded in time, and yield less often under it than they do untraced.
class CStraceCount {
public:
    // Why no count can be had here; empty when strace can be attached.
    static const std::string& Why()
    {
        static const std::string s_why = [] {
            CStraceCount probe;
            if (!probe.Start()) {
                return probe.m_strWhy;
            }
            return probe.Stop() ? std::string() : probe.m_strWhy;
        }();
        return s_why;
    }

    CStraceCount() = default;
    ~CStraceCount()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (!m_strPath.empty()) {
            unlink(m_strPath.c_str());
        }
    }
    CStraceCount(const CStraceCount&) = delete;
    CStraceCount& operator=(const CStraceCount&) = delete;

    // True once strace traces every thread of the process.
    bool Start()
    {
        const char* dir = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): no one sets it meanwhile
        std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/shd-bench-strace-XXXXXX";
        const int fd = mkstemp(path.data());
        if (fd < 0) {
            m_strWhy = "no scratch file for strace's summary";
            return false;
        }
        close(fd);
        m_strPath = path;
        const std::string pid = std::to_string(getpid());
        std::vector<std::string> args = {"strace", "-c", "-f", "-o", m_strPath, "-p", pid};
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Its "attached" lines are no figures.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&m_pid, "strace", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_pid = 0;
            m_strWhy = "strace cannot be started (Debian package strace)";
            return false;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!EveryThreadTraced()) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = 0;
                m_strWhy = "strace could not attach to the process";
                return false;
            }
            if (Clock::now() > deadline) {
                m_strWhy = "strace did not attach within 10 s";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // The calls counted since Start; nothing when strace gave no summary.
    std::optional<std::uint64_t> Stop()
    {
        if (m_pid <= 0) {
            return std::nullopt;
        }
        kill(m_pid, SIGINT);  // detaches and writes its summary
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = 0;
        std::ifstream summary(m_strPath);
        std::string line;
        while (std::getline(summary, line)) {
            // "100.00    0.001855          12       145        19 total"
            std::vector<std::string> words;
            std::size_t pos = 0;
            while ((pos = line.find_first_not_of(' ', pos)) != std::string::npos) {
                const std::size_t end = std::min(line.find(' ', pos), line.size());
                words.push_back(line.substr(pos, end - pos));
                pos = end;
            }
            if (words.size() >= 5 && words.back() == "total") {
                if (const auto calls = port::ParseDecimal(words[3], ~std::uint64_t{0})) {
                    return *calls;
                }
            }
        }
        m_strWhy = "strace wrote no summary";
        return std::nullopt;
    }

private:
    static bool EveryThreadTraced()
    {
        DIR* dir = opendir("/proc/self/task");
        if (dir == nullptr) {
            return false;
        }
        bool bAll = true;
        while (const dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): one reader
            if (entry->d_name[0] == '.') {
                continue;
            }
            std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("TracerPid:", 0) == 0) {
                    bAll = bAll && std::atol(line.c_str() + 10) != 0;
                }
            }
        }
        closedir(dir);
        return bAll;
    }

    pid_t m_pid = 0;
    std::string m_strPath;
    std::string m_strWhy;
};

// What the process did over one stretch of the run.
struct Counts {
    double us = 0;                 // wall time
    double cpuMs = 0;              // processor time, computing threads left out
    std::uint64_t allocs = 0;      // operator new
    std::uint64_t curlAllocs = 0;  // libcurl's own
    long switches = 0;             // context switches, computing threads left out
    std::uint64_t yields = 0;      // the spinning waits' yields, each a system call
    std::uint64_t syscalls = 0;
    std::uint64_t instructions = 0;
    unsigned downloads = 0;

    Counts& operator+=(const Counts& o)
    {
        us += o.us;
        cpuMs += o.cpuMs;
        allocs += o.allocs;
        curlAllocs += o.curlAllocs;
        switches += o.switches;
        yields += o.yields;
        syscalls += o.syscalls;
        instructions += o.instructions;
        downloads += o.downloads;
        return *this;
    }
};

double CpuMs();

long Switches()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw + ru.ru_nivcsw - (g_pBusy != nullptr ? g_pBusy->Switches() : 0);
}

// Runs one stretch of k downloads and adds what it took to total.
template <typename Run>
void Measure(Counts& total, unsigned k, Run&& run)
{
    const CPerfCounters perf;
    const auto sys0 = perf.Read(CPerfCounters::kSyscalls);
    const auto ins0 = perf.Read(CPerfCounters::kInstructions);
    const std::uint64_t news0 = g_ullNews.load();
    const std::uint64_t curl0 = g_ullCurlAllocs.load();
    const long sw0 = Switches();
    const std::uint64_t yields0 = port::SpinYieldCount();
    const double cpu0 = CpuMs();
    const auto t0 = Clock::now();
    run();
    Counts c;
    c.us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    c.cpuMs = CpuMs() - cpu0;
    c.switches = Switches() - sw0;
    c.yields = port::SpinYieldCount() - yields0;
    c.allocs = g_ullNews.load() - news0;
    c.curlAllocs = g_ullCurlAllocs.load() - curl0;
    const auto sys1 = perf.Read(CPerfCounters::kSyscalls);
    const auto ins1 = perf.Read(CPerfCounters::kInstructions);
    c.syscalls = sys0 && sys1 ? *sys1 - *sys0 : 0;
    c.instructions = ins0 && ins1 ? *ins1 - *ins0 : 0;
    c.downloads = k;
    total += c;
}

// The counts of one contender, per download, as lines "figure_per_download_NAME".
void PrintCounts(const char* name, const Counts& c)
{
    const double n = c.downloads != 0 ? c.downloads : 1;
    std::printf("allocs_per_download_%s: %.1f\n", name, static_cast<double>(c.allocs + c.curlAllocs) / n);
    std::printf("curl_allocs_per_download_%s: %.1f\n", name, static_cast<double>(c.curlAllocs) / n);
    std::printf("switches_per_download_%s: %.2f\n", name, static_cast<double>(c.switches) / n);
    std::printf("spin_yields_per_download_%s: %.2f\n", name, static_cast<double>(c.yields) / n);
    if (CPerfCounters::Why(CPerfCounters::kSyscalls).empty()) {
        std::printf("syscalls_per_download_%s: %.1f\n", name, static_cast<double>(c.syscalls) / n);
    }
    if (CPerfCounters::Why(CPerfCounters::kInstructions).empty()) {
        std::printf("user_instructions_per_download_%s: %.0f\n", name, static_cast<double>(c.instructions) / n);
    }
}

// ---------------------------------------------------------------- contenders

// The owner's job once an answer is in: the nine values of a room list, the
// first occurrence of each name in any letter case, decoded from UTF-8, as
// the downloader keeps them. A contender that keeps its handle keeps its
// values too, so that their strings' room is used again, as the downloader
// keeps its store's nodes; a fresh one makes them anew.
class CNineValues {
public:
    void Clear()
    {
        for (std::wstring& strValue : m_astrValues) {
            strValue.clear();
        }
        m_uSeen = 0;
    }

    // One "Name: value" line, with its line end or without; a status line
    // or the blank line is none.
    void TakeLine(std::string_view line)
    {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return;
        }
        constexpr std::string_view kBlanks = " \t\r\n";
        std::string_view value = line.substr(colon + 1);
        value.remove_prefix(std::min(value.find_first_not_of(kBlanks), value.size()));
        value.remove_suffix(value.size() - (value.find_last_not_of(kBlanks) + 1));
        TakeField(line.substr(0, colon), value);
    }

    void TakeField(std::string_view name, std::string_view value)
    {
        for (unsigned i = 0; i < m_astrValues.size(); ++i) {
            if ((m_uSeen & (1u << i)) == 0 && port::EqualsNoCaseAscii(name, g_szQueryName[i])) {
                m_uSeen |= 1u << i;
                DecodeHeaderBytes(value, m_astrValues[i]);
                return;
            }
        }
    }

    // What every contender checks of its answer: the room's count came.
    bool Complete() const { return !m_astrValues[0].empty(); }

private:
    std::array<std::wstring, 9> m_astrValues;
    unsigned m_uSeen = 0;
};

// Collects the downloader's finished tasks from a timer of the common
// library, as the room user list service does, on the thread that pumps its
// messages; what a tick collects it hands to its owner.
class CPollTimer : public IZRTimerCallback {
public:
    CPollTimer(unsigned uPeriodMs, std::function<bool()> bTick) : m_uPeriodMs(uPeriodMs), m_bTick(std::move(bTick)) {}
    CPollTimer(const CPollTimer&) = delete;
    CPollTimer& operator=(const CPollTimer&) = delete;

    // Pumps the thread's messages until a tick says that the work is done.
    void Run()
    {
        m_bDone = false;
        ZRTimer::SetInterval(m_uPeriodMs, this, 0);
        MSG msg{};
        while (!m_bDone && GetMessageW(&msg, nullptr, 0, 0)) {
            DispatchMessageW(&msg);
        }
        ZRTimer::EraseTimerCallback(this, 0);
        // A tick already queued goes now, not into the next pump.
        PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
        while (GetMessageW(&msg, nullptr, 0, 0) && msg.message != WM_USER) {
            DispatchMessageW(&msg);
        }
    }

    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT OnTimer(UINT) override
    {
        m_bDone = m_bDone || m_bTick();
        return S_OK;
    }

private:
    unsigned m_uPeriodMs;
    std::function<bool()> m_bTick;
    bool m_bDone = false;
};

class ShdContender {
public:
    // uPollMs 0: the owner waits on each completion; else it collects them
    // from a timer of that period.
    ShdContender(const std::wstring& url, unsigned uPollMs) : m_url(url), m_uPollMs(uPollMs)
    {
        for (const wchar_t* name : g_szQueryName) {
            m_downloader.AddQueryName(name);
        }
    }

    bool One() { return Parallel(1, 1) == 1; }

    // Keeps up to uInFlight tasks in flight: collect one, start one.
    unsigned Parallel(unsigned n, unsigned uInFlight = 5)
    {
        unsigned started = 0, done = 0, ok = 0;
        auto start = [&] {
            while (started < n && started - done < uInFlight && m_downloader.AddTask(m_url.c_str()) != 0) {
                ++started;
            }
        };
        // Every finished task waiting now; false when none was.
        auto collect = [&] {
            bool bAny = false;
            BOOL success = FALSE;
            while (const DWORD index = m_downloader.GetFinishedTask(success)) {
                bAny = true;
                ++done;
                ok += success && Extract(index) ? 1 : 0;
                m_downloader.RemoveResult(index);
            }
            return bAny;
        };
        start();
        if (m_uPollMs != 0) {
            CPollTimer timer(m_uPollMs, [&] {
                collect();
                start();
                return done == started;
            });
            timer.Run();
            return ok;
        }
        while (done < started) {
            if (!collect()) {
                m_downloader.WaitFinishedTask(INFINITE);
                continue;
            }
            start();
        }
        return ok;
    }

private:
    // As the room user list service reads an answer: each value by its name.
    bool Extract(DWORD index)
    {
        for (unsigned i = 0; i < m_astrValues.size(); ++i) {
            m_astrValues[i] = m_downloader.GetResult(index, g_szQueryName[i]);
        }
        return !m_astrValues[0].empty();
    }

    std::wstring m_url;
    unsigned m_uPollMs;
    CSimpleHttpDownloader m_downloader;
    std::array<std::wstring, 9> m_astrValues;
};

size_t DiscardBody(char*, size_t size, size_t n, void*)
{
    return size * n;
}
size_t TakeHeaderLine(char* data, size_t size, size_t n, void* user)
{
    static_cast<CNineValues*>(user)->TakeLine(std::string_view(data, size * n));
    return size * n;
}

// The request headers the downloader sends and libcurl would not: none. The
// list takes out the "Accept: */*" libcurl adds of its own accord, so that
// every contender sends the same request bytes.
curl_slist* NoAccept()
{
    static curl_slist* s_pList = curl_slist_append(nullptr, "Accept:");
    return s_pList;
}

// The options every libcurl contender sets: the downloader's request, one
// connection per download, the answer's lines into values.
void SetRequest(CURL* easy, const Target& t, CNineValues* values)
{
    curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "Get");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Orvantel");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, NoAccept());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, DiscardBody);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, TakeHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, values);
}

// A fresh easy handle per download, and fresh values.
bool CurlOne(const Target& t)
{
    CURL* easy = curl_easy_init();
    CNineValues values;
    SetRequest(easy, t, &values);
    const CURLcode rc = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    return rc == CURLE_OK && values.Complete();
}

// The least the library itself does for a download: one easy handle, kept
// and set up once, driven on the calling thread.
class FloorContender {
public:
    explicit FloorContender(const Target& t) : m_pEasy(curl_easy_init()) { SetRequest(m_pEasy, t, &m_values); }
    ~FloorContender() { curl_easy_cleanup(m_pEasy); }
    FloorContender(const FloorContender&) = delete;
    FloorContender& operator=(const FloorContender&) = delete;

    bool One()
    {
        m_values.Clear();
        return curl_easy_perform(m_pEasy) == CURLE_OK && m_values.Complete();
    }

private:
    CURL* m_pEasy;
    CNineValues m_values;
};

// Plain sockets: connect, send the downloader's request bytes, read to the
// end of the header block, take the values from its lines.
class RawContender {
public:
    RawContender(const Target& t, const sockaddr_in& addr)
        : m_addr(addr),
          m_request("Get " + t.path + " HTTP/1.1\r\nHost: " + t.host + ":" + std::to_string(t.port) +
                    "\r\nUser-Agent: Orvantel\r\n\r\n")
    {
    }

    bool One()
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            return false;
        }
        m_values.Clear();
        m_block.clear();
        bool ok = false;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&m_addr), sizeof m_addr) == 0 &&
            send(fd, m_request.data(), m_request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m_request.size())) {
            char buf[4096];
            std::size_t end = std::string::npos;
            while ((end = m_block.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t r = recv(fd, buf, sizeof buf, 0);
                if (r <= 0) {
                    break;
                }
                m_block.append(buf, static_cast<size_t>(r));
            }
            if (end != std::string::npos) {
                const std::string_view block(m_block.data(), end + 2);
                for (std::size_t pos = block.find("\r\n") + 2; pos < block.size();) {
                    const std::size_t eol = block.find("\r\n", pos);
                    m_values.TakeLine(block.substr(pos, eol - pos));
                    pos = eol + 2;
                }
                ok = m_values.Complete();
            }
        }
        close(fd);
        return ok;
    }

private:
    sockaddr_in m_addr;
    std::string m_request;
    std::string m_block;
    CNineValues m_values;
};

// What a worker of the downloader does for one download, on the calling
// thread: the same calls of the HTTP layer, and the values taken from one
// walk over the answer's fields. Against shd it tells what the hand-over
// between the owner and a worker costs; against raw, what the layer does
// beyond the bare exchange.
class LayerContender {
public:
    explicit LayerContender(const std::wstring& url) : m_url(url) {}

    bool One()
    {
        wchar_t szHost[256] = {};
        wchar_t szPath[256] = {};
        URL_COMPONENTSW parts = {};
        parts.dwStructSize = sizeof(parts);
        parts.lpszHostName = szHost;
        parts.dwHostNameLength = 256;
        parts.lpszUrlPath = szPath;
        parts.dwUrlPathLength = 256;
        if (!InternetCrackUrlW(m_url.c_str(), 0, ICU_ESCAPE, &parts)) {
            return false;
        }
        CInternetHandle hInternet(InternetOpenW(L"Orvantel", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
        CInternetHandle hConnect(hInternet ? InternetConnectW(hInternet.Get(), szHost, parts.nPort, nullptr, nullptr,
                                                              INTERNET_SERVICE_HTTP, 0, 0)
                                           : nullptr);
        CInternetHandle hRequest(
            hConnect ? HttpOpenRequestW(hConnect.Get(), L"Get", szPath, nullptr, nullptr, nullptr, 0, 0) : nullptr);
        if (!hRequest || !port::SendHttpRequest(hInternet.Get(), hConnect.Get(), hRequest)) {
            return false;
        }
        m_values.Clear();
        port::ForEachAnswerField(
            hRequest.Get(),
            [](void* pValues, std::string_view name, std::string_view value) {
                static_cast<CNineValues*>(pValues)->TakeField(name, value);
            },
            &m_values);
        return m_values.Complete();
    }

private:
    std::wstring m_url;
    CNineValues m_values;
};

// The multi interface with five downloads in flight. With bKeep its five easy
// handles and their values are made once and used again, as the downloader's
// workers keep theirs; without, each download makes and frees its own.
class MultiContender {
public:
    MultiContender(const Target& t, bool bKeep) : m_target(t), m_bKeep(bKeep), m_pMulti(curl_multi_init()) {}
    ~MultiContender()
    {
        for (const Easy& easy : m_vecIdle) {
            curl_easy_cleanup(easy.pEasy);
        }
        curl_multi_cleanup(m_pMulti);
    }
    MultiContender(const MultiContender&) = delete;
    MultiContender& operator=(const MultiContender&) = delete;

    unsigned Parallel(unsigned n)
    {
        unsigned started = 0, done = 0, ok = 0;
        while (started < n && started < 5) {
            Start();
            ++started;
        }
        while (done < started) {
            int running = 0;
            curl_multi_perform(m_pMulti, &running);
            int queued = 0;
            while (CURLMsg* m = curl_multi_info_read(m_pMulti, &queued)) {
                if (m->msg != CURLMSG_DONE) {
                    continue;
                }
                Easy easy{m->easy_handle, nullptr};
                curl_easy_getinfo(easy.pEasy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&easy.pValues));
                ok += m->data.result == CURLE_OK && easy.pValues->Complete() ? 1 : 0;
                curl_multi_remove_handle(m_pMulti, easy.pEasy);
                if (m_bKeep) {
                    m_vecIdle.push_back(easy);
                } else {
                    curl_easy_cleanup(easy.pEasy);
                    delete easy.pValues;
                }
                ++done;
                if (started < n) {
                    Start();
                    ++started;
                }
            }
            if (done < started) {
                curl_multi_poll(m_pMulti, nullptr, 0, 100, nullptr);
            }
        }
        return ok;
    }

private:
    struct Easy {
        CURL* pEasy;
        CNineValues* pValues;  // the handle's; kept with it
    };

    void Start()
    {
        Easy easy{nullptr, nullptr};
        if (!m_vecIdle.empty()) {
            easy = m_vecIdle.back();
            m_vecIdle.pop_back();
        } else {
            easy.pEasy = curl_easy_init();
            easy.pValues = m_bKeep ? &m_dequeValues.emplace_back() : new CNineValues;
            SetRequest(easy.pEasy, m_target, easy.pValues);
            curl_easy_setopt(easy.pEasy, CURLOPT_PRIVATE, easy.pValues);
        }
        easy.pValues->Clear();
        curl_multi_add_handle(m_pMulti, easy.pEasy);
    }

    const Target& m_target;
    bool m_bKeep;
    CURLM* m_pMulti;
    std::vector<Easy> m_vecIdle;
    std::deque<CNineValues> m_dequeValues;  // the kept handles' values, which never move
};

double CpuMs()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const double ms = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
                      static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
    return g_pBusy != nullptr ? ms - g_pBusy->CpuMs() : ms;
}

SIZE_T Rss()
{
    PROCESS_MEMORY_COUNTERS pmc{};
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
    GetProcessMemoryInfo(h, &pmc, sizeof pmc);
    CloseHandle(h);
    return pmc.WorkingSetSize;
}

// ---------------------------------------------------------------- idle wait

// A test case whose run ends on a timer tick five seconds later.
class TimerFinishedCase : public ITestCase, public IZRTimerCallback {
public:
    void SetCallBack(ITestCaseCallBack* pCallBack) override { m_pCallBack = pCallBack; }
    void Init() override {}
    BOOL Run() override { return SUCCEEDED(ZRTimer::SetInterval(5000, this, 0)); }
    BOOL Check() override { return TRUE; }

    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT OnTimer(UINT) override
    {
        ZRTimer::EraseTimerCallback(this, 0);
        if (m_pCallBack) {
            m_pCallBack->OnTestCaseFinished();
        }
        return S_OK;
    }

private:
    ITestCaseCallBack* m_pCallBack = nullptr;
};

double IdleCpuMs()
{
    double before = CpuMs();
    {
        CTestCaseMgr mgr;
        mgr.AddTestCase(new TimerFinishedCase);
        int saved = dup(1);
        std::fflush(stdout);
        int devnull = open("/dev/null", O_WRONLY);  // the verdict line is not a figure
        dup2(devnull, 1);
        mgr.BeginLoop();
        std::fflush(stdout);
        dup2(saved, 1);
        close(devnull);
        close(saved);
    }
    return CpuMs() - before;
}

// ---------------------------------------------------------------- wait cpu

// Processor time of destroying a downloader whose five tasks a silent peer
// holds for five seconds: what the destructor's wait costs while nothing
// arrives. The peer is a server of its own, so that the figure is the same
// with --url; its threads sleep in poll and add next to nothing.
double WaitCpuMs(const std::wstring& path)
{
    using namespace std::chrono_literals;
    shdtest::ScriptedHttpServer silent;
    silent.KeepRequests(false);
    const shdtest::Reply answer = shdtest::Reply::Http(200, shdtest::RoomListHeaders());
    shdtest::Reply held;
    held.Delay(5s);
    for (const auto& step : answer.Steps()) {
        held.Send(step.bytes);
    }
    silent.SetDefault(held);
    const std::string base = silent.Url("");
    const std::wstring url = std::wstring(base.begin(), base.end()) + path;

    const double before = CpuMs();
    auto* d = new CSimpleHttpDownloader;
    for (const wchar_t* name : g_szQueryName) {
        d->AddQueryName(name);
    }
    for (int i = 0; i < 5; ++i) {
        d->AddTask(url.c_str());
    }
    silent.WaitForRequests(5, 5s);
    delete d;
    return CpuMs() - before;
}

// ---------------------------------------------------------------- destroy lag

// How long the destructor takes past the last of five answers, held 200 ms
// each by a server in this process, which tells when it sent them.
double DestroyLagMs(const std::wstring& path)
{
    using namespace std::chrono_literals;
    shdtest::ScriptedHttpServer server;
    server.KeepRequests(false);
    const std::string origin = server.Url("");
    const std::wstring url = std::wstring(origin.begin(), origin.end()) + path;
    std::mutex mu;
    Clock::time_point last{};
    const auto delay = 200ms;
    server.SetHandler([&](const shdtest::Request&) {
        {
            std::lock_guard<std::mutex> lock(mu);
            last = std::max(last, Clock::now() + delay);
        }
        shdtest::Reply r;
        r.Delay(delay);
        const shdtest::Reply answer = shdtest::Reply::Http(200, shdtest::RoomListHeaders());
        for (const auto& step : answer.Steps()) {
            r.Send(step.bytes);
        }
        return r;
    });
    double worst = 0;
    for (int round = 0; round < 5; ++round) {
        auto* d = new CSimpleHttpDownloader;
        for (const wchar_t* name : g_szQueryName) {
            d->AddQueryName(name);
        }
        const std::size_t base = server.RequestCount();
        for (int i = 0; i < 5; ++i) {
            d->AddTask(url.c_str());
        }
        server.WaitForRequests(base + 5, 5s);
        delete d;
        Clock::time_point end = Clock::now();
        std::lock_guard<std::mutex> lock(mu);
        worst = std::max(worst, std::chrono::duration<double, std::milli>(end - last).count());
    }
    server.SetHandler(nullptr);
    return worst;
}

// The scripted server in a process of its own, answering with the nine
// room-list headers: what it spends of processor time, allocations and
// system calls is then no figure of the client's. Made before any thread of
// the benchmark starts, so that the child forks a process with one thread.
class CServerProcess {
public:
    // 0 when the server could not be started.
    std::uint16_t Start()
    {
        int aiPort[2];
        int aiStop[2];
        if (pipe(aiPort) != 0 || pipe(aiStop) != 0) {
            return 0;
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(aiPort[0]);
            close(aiStop[1]);
            {
                shdtest::ScriptedHttpServer server;
                server.SetDefault(shdtest::Reply::Http(200, shdtest::RoomListHeaders()));
                server.KeepRequests(false);
                const std::uint16_t port = server.Port();
                (void)!write(aiPort[1], &port, sizeof port);
                close(aiPort[1]);
                // Until the benchmark ends, or dies: either closes the pipe.
                char ch = 0;
                while (read(aiStop[0], &ch, 1) < 0 && errno == EINTR) {
                }
            }
            _exit(0);
        }
        close(aiPort[1]);
        close(aiStop[0]);
        m_fdStop = aiStop[1];
        std::uint16_t port = 0;
        const bool bGot = m_pid > 0 && read(aiPort[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port);
        close(aiPort[0]);
        return bGot ? port : 0;
    }

    CServerProcess() = default;
    ~CServerProcess()
    {
        if (m_fdStop >= 0) {
            close(m_fdStop);
        }
        if (m_pid > 0) {
            waitpid(m_pid, nullptr, 0);
        }
    }
    CServerProcess(const CServerProcess&) = delete;
    CServerProcess& operator=(const CServerProcess&) = delete;

private:
    pid_t m_pid = -1;
    int m_fdStop = -1;
};

// Pins the process, and every thread and child it makes from here on, to the
// first n processors it may run on; the number it may run on otherwise.
std::optional<unsigned> PinToCpus(unsigned n)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return std::nullopt;
    }
    const unsigned uAllowed = static_cast<unsigned>(CPU_COUNT(&allowed));
    if (n == 0) {
        return uAllowed;
    }
    if (n > uAllowed) {
        return std::nullopt;
    }
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (unsigned cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &pinned);
            ++taken;
        }
    }
    if (sched_setaffinity(0, sizeof pinned, &pinned) != 0) {
        return std::nullopt;
    }
    return n;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* const usage =
        "usage: shd-bench [--url http://ADDRESS[:PORT][/PATH]] [--downloads N] [--busy N] [--cpus N]\n"
        "                 [--owner wait|poll] [--poll-ms N] [--har FILE]\n"
        "  ADDRESS is a dotted IPv4 address or localhost; N of --downloads 1-1000000, of --busy 0-64,\n"
        "  of --cpus 1 up to the processors the benchmark may use, of --poll-ms 10-500 (10)\n"
        "  --cpus: client and server pinned to that many processors\n"
        "  --owner poll: the downloader's owner collects finished tasks from a timer every --poll-ms,\n"
        "    as the room user list service does; wait (the default): it waits on each completion\n"
        "  --har: the sequential rounds also run with every exchange written to an HTTP archive in FILE\n";
    std::string harPath;
    std::string url;
    unsigned n = 2000;
    unsigned busy = 0;
    unsigned cpus = 0;
    // The shortest period a thread timer has, here as on Windows.
    unsigned pollMs = 10;
    bool bPoll = false;
    std::optional<Target> target;
    const std::set<std::string> valued = {"--url", "--downloads", "--busy", "--cpus", "--owner", "--poll-ms", "--har"};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        bool ok = false;
        if (a == "--url" && hasValue) {
            url = argv[++i];
            target = ParseUrl(url);
            ok = target.has_value();
        } else if (a == "--downloads" && hasValue) {
            const auto value = ParseCount(argv[++i], 1, 1000000);
            ok = value.has_value();
            n = static_cast<unsigned>(value.value_or(0));
        } else if (a == "--har" && hasValue) {
            harPath = argv[++i];
            ok = !harPath.empty();
        } else if (a == "--busy" && hasValue) {
            const auto value = ParseCount(argv[++i], 0, 64);
            ok = value.has_value();
            busy = static_cast<unsigned>(value.value_or(0));
        } else if (a == "--cpus" && hasValue) {
            const auto value = ParseCount(argv[++i], 1, CPU_SETSIZE);
            ok = value.has_value();
            cpus = static_cast<unsigned>(value.value_or(0));
        } else if (a == "--poll-ms" && hasValue) {
            const auto value = ParseCount(argv[++i], 10, 500);
            ok = value.has_value();
            pollMs = static_cast<unsigned>(value.value_or(0));
        } else if (a == "--owner" && hasValue) {
            const std::string owner = argv[++i];
            ok = owner == "wait" || owner == "poll";
            bPoll = owner == "poll";
        }
        if (!ok) {
            const std::string why = !hasValue && valued.count(a) != 0 ? Shown(a) + " needs a value"
                                    : i < argc && argv[i] != a ? "bad value " + Shown(argv[i]) + " of " + Shown(a)
                                                               : "unknown option " + Shown(a);
            std::fprintf(stderr, "shd-bench: %s\n%s", why.c_str(), usage);
            return 2;
        }
    }
    // Before any thread or child: both inherit the processors.
    const std::optional<unsigned> usedCpus = PinToCpus(cpus);
    if (!usedCpus) {
        std::fprintf(stderr, "shd-bench: cannot pin to %u processors\n%s", cpus, usage);
        return 2;
    }
    CServerProcess serverProcess;
    if (!target) {
        const std::uint16_t port = serverProcess.Start();
        if (port == 0) {
            std::fprintf(stderr, "shd-bench: the scripted server did not start\n");
            return 2;
        }
        url = "http://127.0.0.1:" + std::to_string(port) +
              "/?cmd=GetRoomUserList&roomtype=1&roomid=0&gameid=2104833&groupid=1";
        target = ParseUrl(url);
    }
    port::SetMessageBoxEcho(false);
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, CurlMalloc, CurlFree, CurlRealloc, CurlStrdup, CurlCalloc);

    const std::wstring wurl(url.begin(), url.end());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(target->port));
    inet_pton(AF_INET, target->host == "localhost" ? "127.0.0.1" : target->host.c_str(), &addr.sin_addr);

    // From here on every contender's rounds run beside them.
    CBusyThreads busyThreads(busy);
    g_pBusy = &busyThreads;
    std::printf("busy_threads: %u\n", busy);
    std::printf("cpus: %u\n", *usedCpus);
    std::printf("owner: %s\n", bPoll ? "poll" : "wait");
    if (bPoll) {
        std::printf("poll_ms: %u\n", pollMs);
    }

    ShdContender shd(wurl, bPoll ? pollMs : 0);

    // With --har the downloader also runs with its exchanges recorded, in the
    // same rounds as without, so that the two figures share the machine's load.
    std::unique_ptr<shdapp::CHarWriter> har;
    if (!harPath.empty()) {
        har = std::make_unique<shdapp::CHarWriter>(harPath, "bench");
        std::string error;
        if (!har->Open(error)) {
            std::fprintf(stderr, "shd-bench: cannot write %s: %s\n", Shown(harPath).c_str(), error.c_str());
            return 2;
        }
        har->BeginPage("seq");
    }

    FloorContender floor(*target);
    RawContender raw(*target, addr);
    LayerContender layer(wurl);
    MultiContender multi(*target, true);
    MultiContender multiFresh(*target, false);
    unsigned failures = 0;

    // A warm-up that starts the threads and makes the handles the contenders
    // keep, so that the counted rounds see each contender in its steady state.
    for (int i = 0; i < 10; ++i) {
        failures += (shd.One() ? 0 : 1) + (floor.One() ? 0 : 1) + (raw.One() ? 0 : 1) + (layer.One() ? 0 : 1);
    }
    failures += 10 - shd.Parallel(10);
    failures += 10 - multi.Parallel(10);

    // Sequential: rounds of 100, the contenders in turn.
    const unsigned round = std::min(n, 100u);
    auto times = [&failures](unsigned k, auto&& one) {
        return [&failures, k, &one] {
            for (unsigned i = 0; i < k; ++i) {
                failures += one() ? 0 : 1;
            }
        };
    };
    auto shdOne = [&] {
        return shd.One();
    };
    auto floorOne = [&] {
        return floor.One();
    };
    auto curlOne = [&] {
        return CurlOne(*target);
    };
    auto rawOne = [&] {
        return raw.One();
    };
    auto layerOne = [&] {
        return layer.One();
    };
    Counts seqShd, seqFloor, seqCurl, seqRaw, seqLayer, seqShdHar;
    for (unsigned done = 0; done < n; done += round) {
        const unsigned k = std::min(round, n - done);
        Measure(seqShd, k, times(k, shdOne));
        Measure(seqFloor, k, times(k, floorOne));
        Measure(seqCurl, k, times(k, curlOne));
        Measure(seqRaw, k, times(k, rawOne));
        Measure(seqLayer, k, times(k, layerOne));
        if (har) {
            port::SetHttpExchangeObserver([&har](const port::HttpExchangeRecord& record) { har->AddEntry(record); });
            Measure(seqShdHar, k, times(k, shdOne));
            port::SetHttpExchangeObserver(nullptr);
        }
    }
    auto perDownload = [](const Counts& c) {
        return c.us / (c.downloads != 0 ? c.downloads : 1);
    };
    auto cpuUs = [](const Counts& c) {
        return c.cpuMs * 1000.0 / (c.downloads != 0 ? c.downloads : 1);
    };
    std::printf("seq_us_shd: %.1f\n", perDownload(seqShd));
    std::printf("seq_us_floor: %.1f\n", perDownload(seqFloor));
    std::printf("seq_us_libcurl: %.1f\n", perDownload(seqCurl));
    std::printf("seq_us_raw: %.1f\n", perDownload(seqRaw));
    std::printf("seq_us_layer: %.1f\n", perDownload(seqLayer));
    std::printf("seq_ratio_floor: %.3f\n", perDownload(seqShd) / perDownload(seqFloor));
    std::printf("seq_ratio_libcurl: %.3f\n", perDownload(seqShd) / perDownload(seqCurl));
    std::printf("seq_ratio_raw: %.3f\n", perDownload(seqShd) / perDownload(seqRaw));
    std::printf("seq_cpu_us_shd_client: %.1f\n", cpuUs(seqShd));
    std::printf("seq_cpu_us_floor_client: %.1f\n", cpuUs(seqFloor));
    std::printf("seq_cpu_us_libcurl_client: %.1f\n", cpuUs(seqCurl));
    std::printf("seq_cpu_us_raw_client: %.1f\n", cpuUs(seqRaw));
    std::printf("seq_cpu_us_layer_client: %.1f\n", cpuUs(seqLayer));
    std::printf("seq_cpu_ratio_floor_client: %.3f\n", cpuUs(seqShd) / std::max(cpuUs(seqFloor), 0.001));
    PrintCounts("shd", seqShd);
    PrintCounts("floor", seqFloor);
    PrintCounts("libcurl", seqCurl);
    PrintCounts("raw", seqRaw);
    PrintCounts("layer", seqLayer);
    std::printf("allocs_ratio_floor: %.3f\n",
                static_cast<double>(seqShd.allocs + seqShd.curlAllocs) /
                    static_cast<double>(std::max<std::uint64_t>(seqFloor.allocs + seqFloor.curlAllocs, 1)));
    if (har) {
        har->EndPage();
        const std::string error = har->Close();
        if (!error.empty()) {
            std::fprintf(stderr, "shd-bench: cannot write %s: %s\n", Shown(harPath).c_str(), error.c_str());
        }
        std::printf("seq_us_shd_har: %.1f\n", perDownload(seqShdHar));
        std::printf("seq_har_ratio: %.3f\n", seqShdHar.us / seqShd.us);
    }

    // Five in flight: alternate rounds as well.
    const unsigned pround = std::min(n, 500u);
    Counts parShd, parMulti, parMultiFresh;
    for (unsigned done = 0; done < n; done += pround) {
        const unsigned k = std::min(pround, n - done);
        Measure(parShd, k, [&] { failures += k - shd.Parallel(k); });
        Measure(parMulti, k, [&] { failures += k - multi.Parallel(k); });
        Measure(parMultiFresh, k, [&] { failures += k - multiFresh.Parallel(k); });
    }
    auto perSecond = [](const Counts& c) {
        return c.downloads * 1e6 / std::max(c.us, 1.0);
    };
    std::printf("par5_per_s_shd: %.0f\n", perSecond(parShd));
    std::printf("par5_per_s_multi: %.0f\n", perSecond(parMulti));
    std::printf("par5_per_s_multi_fresh: %.0f\n", perSecond(parMultiFresh));
    std::printf("par5_ratio_multi: %.3f\n", perSecond(parShd) / perSecond(parMulti));
    std::printf("par5_ratio_multi_fresh: %.3f\n", perSecond(parShd) / perSecond(parMultiFresh));
    std::printf("par5_cpu_us_shd_client: %.1f\n", cpuUs(parShd));
    std::printf("par5_cpu_us_multi_client: %.1f\n", cpuUs(parMulti));
    std::printf("par5_cpu_us_multi_fresh_client: %.1f\n", cpuUs(parMultiFresh));
    std::printf("par5_cpu_ratio_multi_client: %.3f\n", cpuUs(parShd) / std::max(cpuUs(parMulti), 0.001));
    std::printf("par5_cpu_ratio_multi_fresh_client: %.3f\n", cpuUs(parShd) / std::max(cpuUs(parMultiFresh), 0.001));
    PrintCounts("par5_shd", parShd);
    PrintCounts("par5_multi", parMulti);
    PrintCounts("par5_multi_fresh", parMultiFresh);
    std::printf("allocs_ratio_par5_multi: %.3f\n",
                static_cast<double>(parShd.allocs + parShd.curlAllocs) /
                    static_cast<double>(std::max<std::uint64_t>(parMulti.allocs + parMulti.curlAllocs, 1)));
    // How the process judged spinning after the five-in-flight rounds (4 in
    // full, 2 halved, 0 stopped), and what a wake-up costs here, which bounds
    // a parked worker's spin.
    std::printf("spin_quarters: %u\n", port::SpinQuarters());
    std::printf("wake_up_us: %u\n", port::WakeUpUs());

    // System calls, where perf_event_open gives none: strace counts them in
    // rounds of their own, since it slows every call.
    if (!CPerfCounters::Why(CPerfCounters::kSyscalls).empty()) {
        const std::string& why = CStraceCount::Why();
        if (!why.empty()) {
            std::printf("# no system call counts: perf_event_open gives none, and %s\n", why.c_str());
        } else {
            const unsigned k = std::min(n, 200u);
            auto traced = [&](const char* name, auto&& run) {
                CStraceCount strace;
                std::optional<std::uint64_t> calls;
                if (strace.Start()) {
                    run();
                    calls = strace.Stop();
                }
                if (calls) {
                    std::printf("syscalls_per_download_%s: %.1f\n", name, static_cast<double>(*calls) / k);
                }
            };
            std::printf("# system calls counted by strace -c over %u downloads each\n", k);
            traced("shd", times(k, shdOne));
            traced("floor", times(k, floorOne));
            traced("libcurl", times(k, curlOne));
            traced("raw", times(k, rawOne));
            traced("layer", times(k, layerOne));
            traced("par5_shd", [&] { failures += k - shd.Parallel(k); });
            traced("par5_multi", [&] { failures += k - multi.Parallel(k); });
        }
    }
    if (const std::string& why = CPerfCounters::Why(CPerfCounters::kInstructions); !why.empty()) {
        std::printf("# no instruction counts: %s\n", why.c_str());
    }

    // Memory: 100 warm-up downloads, then 10,000 more.
    {
        ShdContender mem(wurl, 0);
        for (int i = 0; i < 100; ++i) {
            mem.One();
        }
        SIZE_T before = Rss();
        for (int i = 0; i < 10000; ++i) {
            failures += mem.One() ? 0 : 1;
        }
        SIZE_T after = Rss();
        long long growth = (static_cast<long long>(after) - static_cast<long long>(before)) / 1024;
        std::printf("rss_growth_kib: %lld\n", growth);
    }

    const std::wstring path(target->path.begin(), target->path.end());
    std::printf("idle_cpu_ms: %.1f\n", IdleCpuMs());
    std::printf("destroy_lag_ms: %.2f\n", DestroyLagMs(path));
    std::printf("wait_cpu_ms: %.1f\n", WaitCpuMs(path));
    if (failures) {
        std::fprintf(stderr, "shd-bench: %u downloads failed\n", failures);
    }
    std::fflush(stdout);
    port::WaitForWorkerThreads(5000);
    return failures ? 1 : 0;
}
