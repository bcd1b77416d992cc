// Prints the downloader's figures side by side with what a user would pick
// instead (plain libcurl, plain sockets, the libcurl multi interface). The
// contenders alternate in rounds so that the machine's drift hits all alike.
//
//   shd-bench [--url http://ADDRESS[:PORT][/PATH]] [--downloads N] [--busy N]
//
// --busy N runs N threads of its own that compute without pause for the whole
// run, as other programs would on a busy machine; their processor time is
// left out of the figures.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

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
            m_vecThreads.emplace_back([this] { Compute(); });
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
    std::vector<std::thread> m_vecThreads;
};

const CBusyThreads* g_pBusy = nullptr;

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

bool CurlOne(const Target& t)
{
    CURL* easy = curl_easy_init();
    unsigned lines = 0;
    curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "Get");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Orvantel");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, DiscardBody);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, CountHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &lines);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    CURLcode rc = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    return rc == CURLE_OK && lines > 1;
}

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

unsigned MultiParallel(const Target& t, unsigned n)
{
    CURLM* multi = curl_multi_init();
    unsigned started = 0, done = 0, ok = 0;
    auto start = [&] {
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "Get");
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "Orvantel");
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, DiscardBody);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_multi_add_handle(multi, easy);
        ++started;
    };
    while (started < n && started < 5) {
        start();
    }
    while (done < started) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
            if (m->msg != CURLMSG_DONE) {
                continue;
            }
            ok += m->data.result == CURLE_OK ? 1 : 0;
            curl_multi_remove_handle(multi, m->easy_handle);
            curl_easy_cleanup(m->easy_handle);
            ++done;
            if (started < n) {
                start();
            }
        }
        if (done < started) {
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
    }
    curl_multi_cleanup(multi);
    return ok;
}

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
    curl_global_init(CURL_GLOBAL_DEFAULT);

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
    double tShdHar = 0;

    // Sequential: rounds of 100, the three contenders in turn.
    const unsigned round = std::min(n, 100u);
    double tShd = 0, tCurl = 0, tRaw = 0;
    unsigned failures = 0;
    for (unsigned done = 0; done < n; done += round) {
        unsigned k = std::min(round, n - done);
        auto t0 = Clock::now();
        for (unsigned i = 0; i < k; ++i) {
            failures += shd.One() ? 0 : 1;
        }
        auto t1 = Clock::now();
        for (unsigned i = 0; i < k; ++i) {
            failures += CurlOne(*target) ? 0 : 1;
        }
        auto t2 = Clock::now();
        for (unsigned i = 0; i < k; ++i) {
            failures += RawOne(*target, addr) ? 0 : 1;
        }
        auto t3 = Clock::now();
        tShd += Seconds(t1 - t0);
        tCurl += Seconds(t2 - t1);
        tRaw += Seconds(t3 - t2);
        if (har) {
            port::SetHttpExchangeObserver([&har](const port::HttpExchangeRecord& record) { har->AddEntry(record); });
            auto t4 = Clock::now();
            for (unsigned i = 0; i < k; ++i) {
                failures += shd.One() ? 0 : 1;
            }
            tShdHar += Seconds(Clock::now() - t4);
            port::SetHttpExchangeObserver(nullptr);
        }
    }
    const double seqShd = tShd * 1e6 / n, seqCurl = tCurl * 1e6 / n, seqRaw = tRaw * 1e6 / n;
    std::printf("seq_us_shd: %.1f\n", seqShd);
    std::printf("seq_us_libcurl: %.1f\n", seqCurl);
    std::printf("seq_us_raw: %.1f\n", seqRaw);
    std::printf("seq_ratio_libcurl: %.3f\n", seqShd / seqCurl);
    if (har) {
        har->EndPage();
        const std::string error = har->Close();
        if (!error.empty()) {
            std::fprintf(stderr, "shd-bench: cannot write %s: %s\n", Shown(harPath).c_str(), error.c_str());
        }
        std::printf("seq_us_shd_har: %.1f\n", tShdHar * 1e6 / n);
        std::printf("seq_har_ratio: %.3f\n", tShdHar / tShd);
    }

    // Five in flight: alternate rounds as well.
    const unsigned pround = std::min(n, 500u);
    // Processor time is the whole process's: against the built-in server it
    // holds the server's share too, alike for both contenders.
    double pShd = 0, pMulti = 0, cShd = 0, cMulti = 0;
    for (unsigned done = 0; done < n; done += pround) {
        unsigned k = std::min(pround, n - done);
        const double c0 = CpuMs();
        auto t0 = Clock::now();
        failures += k - shd.Parallel(k);
        auto t1 = Clock::now();
        const double c1 = CpuMs();
        failures += k - MultiParallel(*target, k);
        auto t2 = Clock::now();
        const double c2 = CpuMs();
        pShd += Seconds(t1 - t0);
        pMulti += Seconds(t2 - t1);
        cShd += c1 - c0;
        cMulti += c2 - c1;
    }
    std::printf("par5_per_s_shd: %.0f\n", n / pShd);
    std::printf("par5_per_s_multi: %.0f\n", n / pMulti);
    std::printf("par5_ratio_multi: %.3f\n", (n / pShd) / (n / pMulti));
    std::printf("par5_cpu_us_shd: %.1f\n", cShd * 1000.0 / n);
    std::printf("par5_cpu_us_multi: %.1f\n", cMulti * 1000.0 / n);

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
