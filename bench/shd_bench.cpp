// Prints the downloader's figures side by side with what a user would pick
// instead (plain libcurl, plain sockets, the libcurl multi interface). The
// contenders alternate in rounds so that the machine's drift hits all alike.
// Beside the times it counts, per download, what a busy machine cannot move:
// allocations, context switches and, where the system gives them, system
// calls and user-space instructions. The counts are the whole process's, the
// built-in server's share included, alike for every contender.
//
//   shd-bench [--url http://ADDRESS[:PORT][/PATH]] [--downloads N] [--busy N]
//
// --busy N runs N threads of its own that compute without pause for the whole
// run, as other programs would on a busy machine; their processor time is
// left out of the figures.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "CSimpleHttpDownloader.h"
#include "CTestCaseMgr.h"
#include "HarWriter.h"
#include "ITestCase.h"
#include "ScriptedHttpServer.h"
#include "ZRCommon.h"
#include "port/decimal.h"
#include "port/escape.h"
#include "port/http_exchange.h"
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

class ShdContender {
public:
    explicit ShdContender(const std::wstring& url) : m_url(url)
    {
        for (const wchar_t* name : g_szQueryName) {
            m_downloader.AddQueryName(name);
        }
    }

    bool One()
    {
        DWORD index = m_downloader.AddTask(m_url.c_str());
        if (index == 0) {
            return false;
        }
        BOOL ok = FALSE;
        while (m_downloader.GetFinishedTask(ok) == 0) {
            m_downloader.WaitFinishedTask(INFINITE);
        }
        bool got = !m_downloader.GetResult(index, g_szQueryName[0]).empty();
        m_downloader.RemoveResult(index);
        return ok && got;
    }

    // Keeps five tasks in flight: collect one, start one.
    unsigned Parallel(unsigned n)
    {
        unsigned started = 0, done = 0, ok = 0;
        while (started < n && started < 5) {
            if (m_downloader.AddTask(m_url.c_str()) == 0) {
                break;
            }
            ++started;
        }
        while (done < started) {
            BOOL success = FALSE;
            DWORD index = m_downloader.GetFinishedTask(success);
            if (index == 0) {
                m_downloader.WaitFinishedTask(INFINITE);
                continue;
            }
            ++done;
            ok += success ? 1 : 0;
            m_downloader.RemoveResult(index);
            if (started < n && m_downloader.AddTask(m_url.c_str()) != 0) {
                ++started;
            }
        }
        return ok;
    }

private:
    std::wstring m_url;
    CSimpleHttpDownloader m_downloader;
};

size_t DiscardBody(char*, size_t size, size_t n, void*)
{
    return size * n;
}
size_t CountHeader(char*, size_t size, size_t n, void* user)
{
    ++*static_cast<unsigned*>(user);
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
// connection per download.
void SetRequest(CURL* easy, const Target& t)
{
    curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "Get");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Orvantel");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, NoAccept());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, DiscardBody);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
}

// A fresh easy handle per download.
bool CurlOne(const Target& t)
{
    CURL* easy = curl_easy_init();
    unsigned lines = 0;
    SetRequest(easy, t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, CountHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &lines);
    CURLcode rc = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    return rc == CURLE_OK && lines > 1;
}

// The least the library itself does for a download: one easy handle, kept
// and set up once, driven on the calling thread.
class FloorContender {
public:
    explicit FloorContender(const Target& t) : m_pEasy(curl_easy_init())
    {
        SetRequest(m_pEasy, t);
        curl_easy_setopt(m_pEasy, CURLOPT_HEADERFUNCTION, CountHeader);
        curl_easy_setopt(m_pEasy, CURLOPT_HEADERDATA, &m_uLines);
    }
    ~FloorContender() { curl_easy_cleanup(m_pEasy); }
    FloorContender(const FloorContender&) = delete;
    FloorContender& operator=(const FloorContender&) = delete;

    bool One()
    {
        m_uLines = 0;
        return curl_easy_perform(m_pEasy) == CURLE_OK && m_uLines > 1;
    }

private:
    CURL* m_pEasy;
    unsigned m_uLines = 0;
};

bool RawOne(const Target& t, const sockaddr_in& addr)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    bool ok = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        std::string req = "Get " + t.path + " HTTP/1.1\r\nHost: " + t.host + ":" + std::to_string(t.port) +
                          "\r\nUser-Agent: Orvantel\r\n\r\n";
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            std::string got;
            char buf[4096];
            while (got.find("\r\n\r\n") == std::string::npos) {
                ssize_t r = recv(fd, buf, sizeof buf, 0);
                if (r <= 0) {
                    break;
                }
                got.append(buf, static_cast<size_t>(r));
            }
            ok = got.find("\r\n\r\n") != std::string::npos;
        }
    }
    close(fd);
    return ok;
}

// The multi interface with five downloads in flight. With bKeep its five easy
// handles are made once and used again, as the downloader's workers keep
// theirs; without, each download makes and frees its own.
class MultiContender {
public:
    MultiContender(const Target& t, bool bKeep) : m_target(t), m_bKeep(bKeep), m_pMulti(curl_multi_init()) {}
    ~MultiContender()
    {
        for (CURL* easy : m_vecIdle) {
            curl_easy_cleanup(easy);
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
                ok += m->data.result == CURLE_OK ? 1 : 0;
                CURL* easy = m->easy_handle;
                curl_multi_remove_handle(m_pMulti, easy);
                if (m_bKeep) {
                    m_vecIdle.push_back(easy);
                } else {
                    curl_easy_cleanup(easy);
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
    void Start()
    {
        CURL* easy = nullptr;
        if (!m_vecIdle.empty()) {
            easy = m_vecIdle.back();
            m_vecIdle.pop_back();
        } else {
            easy = curl_easy_init();
            SetRequest(easy, m_target);
        }
        curl_multi_add_handle(m_pMulti, easy);
    }

    const Target& m_target;
    bool m_bKeep;
    CURLM* m_pMulti;
    std::vector<CURL*> m_vecIdle;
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

double DestroyLagMs(shdtest::ScriptedHttpServer* own, const std::wstring& url)
{
    if (own == nullptr) {
        return -1;  // needs server-side timestamps
    }
    using namespace std::chrono_literals;
    std::mutex mu;
    Clock::time_point last{};
    const auto delay = 200ms;
    own->SetHandler([&](const shdtest::Request&) {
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
        const std::size_t base = own->RequestCount();
        for (int i = 0; i < 5; ++i) {
            d->AddTask(url.c_str());
        }
        own->WaitForRequests(base + 5, 5s);
        delete d;
        Clock::time_point end = Clock::now();
        std::lock_guard<std::mutex> lock(mu);
        worst = std::max(worst, std::chrono::duration<double, std::milli>(end - last).count());
    }
    own->SetHandler(nullptr);
    return worst;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* const usage =
        "usage: shd-bench [--url http://ADDRESS[:PORT][/PATH]] [--downloads N] [--busy N] [--har FILE]\n"
        "  ADDRESS is a dotted IPv4 address or localhost; N of --downloads 1-1000000, of --busy 0-64\n"
        "  --har: the sequential rounds also run with every exchange written to an HTTP archive in FILE\n";
    std::string harPath;
    std::string url;
    unsigned n = 2000;
    unsigned busy = 0;
    std::optional<Target> target;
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
        }
        if (!ok) {
            const std::string why = !hasValue && (a == "--url" || a == "--downloads" || a == "--busy" || a == "--har")
                                        ? Shown(a) + " needs a value"
                                    : i < argc && argv[i] != a ? "bad value " + Shown(argv[i]) + " of " + Shown(a)
                                                               : "unknown option " + Shown(a);
            std::fprintf(stderr, "shd-bench: %s\n%s", why.c_str(), usage);
            return 2;
        }
    }
    port::SetMessageBoxEcho(false);
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, CurlMalloc, CurlFree, CurlRealloc, CurlStrdup, CurlCalloc);

    std::unique_ptr<shdtest::ScriptedHttpServer> server;
    if (!target) {
        server = std::make_unique<shdtest::ScriptedHttpServer>();
        server->SetDefault(shdtest::Reply::Http(200, shdtest::RoomListHeaders()));
        server->KeepRequests(false);  // its memory would count as the client's
        url = server->Url("/?cmd=GetRoomUserList&roomtype=1&roomid=0&gameid=2104833&groupid=1");
        target = ParseUrl(url);
    }
    const std::wstring wurl(url.begin(), url.end());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(target->port));
    inet_pton(AF_INET, target->host == "localhost" ? "127.0.0.1" : target->host.c_str(), &addr.sin_addr);

    // From here on every contender's rounds run beside them.
    CBusyThreads busyThreads(busy);
    g_pBusy = &busyThreads;
    std::printf("busy_threads: %u\n", busy);

    ShdContender shd(wurl);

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
    MultiContender multi(*target, true);
    MultiContender multiFresh(*target, false);
    unsigned failures = 0;

    // A warm-up that starts the threads and makes the handles the contenders
    // keep, so that the counted rounds see each contender in its steady state.
    for (int i = 0; i < 10; ++i) {
        failures += (shd.One() ? 0 : 1) + (floor.One() ? 0 : 1);
    }
    failures += 10 - shd.Parallel(10);
    failures += 10 - multi.Parallel(10);

    // Sequential: rounds of 100, the contenders in turn.
    const unsigned round = std::min(n, 100u);
    Counts seqShd, seqFloor, seqCurl, seqRaw, seqShdHar;
    for (unsigned done = 0; done < n; done += round) {
        const unsigned k = std::min(round, n - done);
        auto times = [&failures, k](auto&& one) {
            return [&failures, k, &one] {
                for (unsigned i = 0; i < k; ++i) {
                    failures += one() ? 0 : 1;
                }
            };
        };
        Measure(seqShd, k, times([&] { return shd.One(); }));
        Measure(seqFloor, k, times([&] { return floor.One(); }));
        Measure(seqCurl, k, times([&] { return CurlOne(*target); }));
        Measure(seqRaw, k, times([&] { return RawOne(*target, addr); }));
        if (har) {
            port::SetHttpExchangeObserver([&har](const port::HttpExchangeRecord& record) { har->AddEntry(record); });
            Measure(seqShdHar, k, times([&] { return shd.One(); }));
            port::SetHttpExchangeObserver(nullptr);
        }
    }
    auto perDownload = [](const Counts& c) {
        return c.us / (c.downloads != 0 ? c.downloads : 1);
    };
    std::printf("seq_us_shd: %.1f\n", perDownload(seqShd));
    std::printf("seq_us_floor: %.1f\n", perDownload(seqFloor));
    std::printf("seq_us_libcurl: %.1f\n", perDownload(seqCurl));
    std::printf("seq_us_raw: %.1f\n", perDownload(seqRaw));
    std::printf("seq_ratio_floor: %.3f\n", perDownload(seqShd) / perDownload(seqFloor));
    std::printf("seq_ratio_libcurl: %.3f\n", perDownload(seqShd) / perDownload(seqCurl));
    PrintCounts("shd", seqShd);
    PrintCounts("floor", seqFloor);
    PrintCounts("libcurl", seqCurl);
    PrintCounts("raw", seqRaw);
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

    // Five in flight: alternate rounds as well. Processor time is the whole
    // process's: against the built-in server it holds the server's share too,
    // alike for every contender.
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
    auto cpuUs = [](const Counts& c) {
        return c.cpuMs * 1000.0 / (c.downloads != 0 ? c.downloads : 1);
    };
    std::printf("par5_per_s_shd: %.0f\n", perSecond(parShd));
    std::printf("par5_per_s_multi: %.0f\n", perSecond(parMulti));
    std::printf("par5_per_s_multi_fresh: %.0f\n", perSecond(parMultiFresh));
    std::printf("par5_ratio_multi: %.3f\n", perSecond(parShd) / perSecond(parMulti));
    std::printf("par5_ratio_multi_fresh: %.3f\n", perSecond(parShd) / perSecond(parMultiFresh));
    std::printf("par5_cpu_us_shd: %.1f\n", cpuUs(parShd));
    std::printf("par5_cpu_us_multi: %.1f\n", cpuUs(parMulti));
    std::printf("par5_cpu_us_multi_fresh: %.1f\n", cpuUs(parMultiFresh));
    std::printf("par5_cpu_ratio_multi: %.3f\n", cpuUs(parShd) / std::max(cpuUs(parMulti), 0.001));
    PrintCounts("par5_shd", parShd);
    PrintCounts("par5_multi", parMulti);
    PrintCounts("par5_multi_fresh", parMultiFresh);
    for (int e = 0; e < CPerfCounters::kEvents; ++e) {
        const std::string& why = CPerfCounters::Why(static_cast<CPerfCounters::Event>(e));
        if (!why.empty()) {
            std::printf("# no %s counts: %s\n", e == CPerfCounters::kSyscalls ? "system call" : "instruction",
                        why.c_str());
        }
    }

    // How the process judged spinning after the five-in-flight rounds: 4 in
    // full, 2 halved, 0 stopped.
    std::printf("spin_quarters: %u\n", port::SpinQuarters());
    // Memory: 100 warm-up downloads, then 10,000 more.
    {
        ShdContender mem(wurl);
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

    std::printf("idle_cpu_ms: %.1f\n", IdleCpuMs());
    std::printf("destroy_lag_ms: %.2f\n", DestroyLagMs(server.get(), wurl));
    std::printf("wait_cpu_ms: %.1f\n", WaitCpuMs(std::wstring(target->path.begin(), target->path.end())));
    if (failures) {
        std::fprintf(stderr, "shd-bench: %u downloads failed\n", failures);
    }
    std::fflush(stdout);
    port::WaitForWorkerThreads(5000);
    return failures ? 1 : 0;
}
