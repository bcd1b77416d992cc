// The exchange behind HttpSendRequestW, on libcurl: connect, send, read the
// status line and headers of the final answer, and stop before the body.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HttpInternal.h"
#include "InternetHandles.h"
#include "port/annotated_mutex.h"
#include "port/ascii.h"
#include "port/decimal.h"
#include "port/escape.h"
#include "port/http_exchange.h"
#include "port/http_hooks.h"
#include "port/wininet.h"

namespace port::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

void EnsureCurlInitialised()
{
    // Once per process and never cleaned up: detached workers may still be
    // inside libcurl while the process ends.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Handed in by the program at start; read once per request.
port::CMutex g_settingsMutex;
port::HttpSettings g_settings SHD_GUARDED_BY(g_settingsMutex);

// Owners of the libcurl objects other than the easy handle: each is released
// by the one object that holds it, on every way out.
struct CCurlSlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CCurlSlist = std::unique_ptr<curl_slist, CCurlSlistFree>;

struct CCurlUrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CCurlUrl = std::unique_ptr<CURLU, CCurlUrlCleanup>;

struct CCurlMultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using CCurlMulti = std::unique_ptr<CURLM, CCurlMultiCleanup>;

struct CCurlFree {
    void operator()(char* text) const { curl_free(text); }
};

// Appends a copy of text; on failure (out of memory) the list stays as it was.
bool AppendTo(CCurlSlist& list, const char* text)
{
    curl_slist* head = curl_slist_append(list.get(), text);
    if (head == nullptr) {
        return false;
    }
    (void)list.release();  // the old head is now part of head
    list.reset(head);
    return true;
}

// One part of a parsed URL as text; nothing when the URL lacks it.
std::optional<std::string> UrlPart(CURLU* url, CURLUPart part, unsigned int flags = 0)
{
    char* raw = nullptr;
    const CURLUcode code = curl_url_get(url, part, &raw, flags);
    const std::unique_ptr<char, CCurlFree> owned(raw);
    if (code != CURLUE_OK || !owned) {
        return std::nullopt;
    }
    return std::string(owned.get());
}

// What a header line is trimmed of: blanks, and a stray line end.
constexpr std::string_view kLineSpaces = " \t\r\n";

// Where one hop of the exchange goes.
struct HopTarget {
    std::string scheme;  // "http" or "https"
    std::string host;
    unsigned port = 80;
    std::string target;  // origin form: path and query

    std::string Url() const { return scheme + "://" + host + ":" + std::to_string(port) + target; }
};

// What one entry of a no_proxy list stands for.
struct CNoProxyEntry {
    enum class Kind { kAny, kName, kIPv4, kIPv6, kMalformed } kind = Kind::kMalformed;
    std::string name;  // kName: without its leading dot
    std::uint32_t net = 0;
    std::uint32_t mask = 0;  // network byte order, like net
};

// A prefix length: one to three digits, at most max. Anything else ("", "x",
// " 8", "-1") is no length at all, never a /0 that would match every address.
bool ParsePrefixBits(const std::string& text, unsigned max, unsigned& bits)
{
    if (text.size() > 3) {
        return false;
    }
    const std::optional<std::uint64_t> optBits = port::ParseDecimal(text, max);
    if (!optBits) {
        return false;
    }
    bits = static_cast<unsigned>(*optBits);
    return true;
}

// IPv6 addresses and blocks are well-formed entries, but the layer connects
// over IPv4 only, so they never match; they are told apart from typing errors
// such as "host:8080" so that a usual list draws no warning.
bool LooksLikeIPv6(std::string text)
{
    std::size_t slash = text.find('/');
    if (slash != std::string::npos) {
        unsigned bits = 0;
        if (!ParsePrefixBits(text.substr(slash + 1), 128, bits)) {
            return false;
        }
        text.erase(slash);
    }
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    if (std::count(text.begin(), text.end(), ':') < 2) {
        return false;
    }
    return text.find_first_not_of("0123456789abcdef:.") == std::string::npos;
}

CNoProxyEntry ReadNoProxyEntry(const std::string& entry)
{
    CNoProxyEntry parsed;
    using Kind = CNoProxyEntry::Kind;
    if (entry == "*") {
        parsed.kind = Kind::kAny;
        return parsed;
    }
    if (entry.find(':') != std::string::npos) {
        parsed.kind = LooksLikeIPv6(entry) ? Kind::kIPv6 : Kind::kMalformed;
        return parsed;
    }
    std::size_t slash = entry.find('/');
    if (slash != std::string::npos) {
        auto net = ParseDottedIPv4(entry.substr(0, slash));
        unsigned bits = 0;
        if (net && ParsePrefixBits(entry.substr(slash + 1), 32, bits)) {
            parsed.kind = Kind::kIPv4;
            parsed.mask = bits == 0 ? 0 : htonl(~std::uint32_t(0) << (32 - bits));
            parsed.net = *net & parsed.mask;
        }
        return parsed;
    }
    if (auto address = ParseDottedIPv4(entry)) {
        parsed.kind = Kind::kIPv4;
        parsed.mask = ~std::uint32_t(0);
        parsed.net = *address;
        return parsed;
    }
    std::string name = entry.front() == '.' ? entry.substr(1) : entry;
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    bool labelsOk = !name.empty() && name.front() != '.' && name.find("..") == std::string::npos;
    if (labelsOk && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.") == std::string::npos) {
        parsed.kind = Kind::kName;
        parsed.name = name;
    }
    return parsed;
}

// Once per distinct entry and process: a worker per task reads the list, and
// a line per request would bury everything else on the console.
port::CMutex g_noProxyWarnedMutex;
std::set<std::string>& NoProxyWarned() SHD_REQUIRES(g_noProxyWarnedMutex)
{
    static auto* warned = new std::set<std::string>();  // never destroyed: workers may outlive main
    return *warned;
}

void WarnMalformedNoProxyEntry(const char* variable, const std::string& entry)
{
    {
        port::CMutexLock lock(g_noProxyWarnedMutex);
        if (!NoProxyWarned().insert(entry).second) {
            return;
        }
    }
    // The value comes from the environment: control characters are shown, not
    // sent to the terminal.
    std::string line =
        std::string("warning: ") + variable + " entry \"" + port::EscapeOutsideText(std::string_view(entry)) +
        "\" is malformed and matches no host (expected *, a host name, an IPv4 address or a.b.c.d/bits)\n";
    std::fwrite(line.data(), 1, line.size(), stderr);  // one call: lines from threads stay whole
    std::fflush(stderr);
}

// The proxy of the environment that applies to this hop, if any. The decision
// is made here and handed to libcurl explicitly, so that the name look-up of a
// direct hop goes through the layer's own resolver.
std::optional<std::string> ProxyFor(const HopTarget& hop, bool direct)
{
    if (direct) {
        return std::nullopt;
    }
    // Workers read the environment concurrently; nothing in the program sets
    // a variable once it runs, and reads beside reads are safe.
    // NOLINTBEGIN(concurrency-mt-unsafe)
    const char* proxy = nullptr;
    if (hop.scheme == "https") {
        proxy = std::getenv("https_proxy");
        if (proxy == nullptr || *proxy == '\0') {
            proxy = std::getenv("HTTPS_PROXY");
        }
    } else {
        // Only the lower-case name, as libcurl: HTTP_PROXY can be set by a
        // request header in CGI programs.
        proxy = std::getenv("http_proxy");
    }
    if (proxy == nullptr || *proxy == '\0') {
        return std::nullopt;
    }
    const char* variable = "no_proxy";
    const char* noProxy = std::getenv(variable);
    if (noProxy == nullptr || *noProxy == '\0') {
        variable = "NO_PROXY";
        noProxy = std::getenv(variable);
    }
    // NOLINTEND(concurrency-mt-unsafe)
    if (noProxy != nullptr) {
        std::vector<std::string> malformed;
        bool bypass = NoProxyMatches(noProxy, hop.host, &malformed);
        for (const std::string& entry : malformed) {
            WarnMalformedNoProxyEntry(variable, entry);
        }
        if (bypass) {
            return std::nullopt;
        }
    }
    return std::string(proxy);
}

// Escapes the bytes that a URL may not hold so that libcurl's parser takes a
// Location header that a lax server sent.
std::string EscapeLocation(const std::string& raw)
{
    std::string out;
    for (char ch : raw) {
        auto b = static_cast<unsigned char>(ch);
        if (b > 0x20 && b < 0x7F && std::string_view("\"<>\\^`{|}").find(ch) == std::string_view::npos) {
            out.push_back(ch);
        } else {
            port::AppendPercentEscape(out, b);
        }
    }
    return out;
}

std::optional<HopTarget> FollowLocation(const HopTarget& from, const std::string& location)
{
    CCurlUrl url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, from.Url().c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, EscapeLocation(location).c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    std::optional<std::string> scheme = UrlPart(url.get(), CURLUPART_SCHEME);
    std::optional<std::string> host = UrlPart(url.get(), CURLUPART_HOST);
    std::optional<std::string> port = UrlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    std::optional<std::string> path = UrlPart(url.get(), CURLUPART_PATH);
    if (!scheme || !host || !port || !path) {
        return std::nullopt;
    }
    std::string lowerScheme = port::AsciiLower(*scheme);
    bool hostOk = !host->empty() && host->find_first_of("[]@%") == std::string::npos;
    if ((lowerScheme != "http" && lowerScheme != "https") || !hostOk) {
        return std::nullopt;
    }
    HopTarget hop;
    hop.scheme = lowerScheme;
    hop.host = *host;
    hop.port = static_cast<unsigned>(std::atoi(port->c_str()));
    hop.target = *path;
    if (std::optional<std::string> query = UrlPart(url.get(), CURLUPART_QUERY)) {
        hop.target += "?" + *query;
    }
    if (hop.target.empty() || hop.target[0] != '/') {
        hop.target.insert(0, "/");
    }
    return hop;
}

// The easy handle of a worker thread, kept from task to task: making one
// costs a good part of a loopback exchange, and worker threads run task after
// task. It is reset after every exchange, so each starts from libcurl's
// defaults and sets every option it needs; connections are never reused
// (CURLOPT_FORBID_REUSE), so nothing of one exchange reaches the next.
class CThreadEasy {
public:
    CThreadEasy(const CThreadEasy&) = delete;
    CThreadEasy& operator=(const CThreadEasy&) = delete;

    // Null when libcurl could not make one.
    static CURL* Get()
    {
        thread_local CThreadEasy t_easy;
        if (t_easy.m_pEasy == nullptr) {
            t_easy.m_pEasy = curl_easy_init();
        }
        return t_easy.m_pEasy;
    }

private:
    CThreadEasy() = default;
    ~CThreadEasy()
    {
        if (m_pEasy != nullptr) {
            curl_easy_cleanup(m_pEasy);
        }
    }

    CURL* m_pEasy = nullptr;
};

// One request and the header block of its answer, on one connection.
class CHttpHop {
public:
    // 0 with the answer in m_parser, or the failure's error code.
    DWORD Run(const HopTarget& hop, const std::string& verb, bool http10, const std::string& agent, bool direct,
              const std::string& extraHeaders, const std::string& body, const port::HttpSettings& settings,
              Clock::time_point deadline);

    CHeaderBlockParser m_parser;

    // What the observer of exchanges is told about this hop; error is what
    // Run returned, redirect the URL a followed 3xx led to.
    port::HttpExchangeRecord Record(const HopTarget& hop, const std::string& verb, bool http10, DWORD error,
                                    const std::string& redirect) const;
    // Whether this hop kept what Record needs: an observer was installed when it began.
    bool Recorded() const { return m_bRecord; }

private:
    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
    static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* self);
    void TakeMeasurements(CURL* easy);
    static size_t OnBody(char* data, size_t size, size_t count, void* self);
    static int OnConnected(void* self, char*, char*, int, int);
    size_t HeaderLine(const char* data, size_t length);
    DWORD Drive(CURL* easy);
    DWORD MapResult(CURLcode code) const;

    port::HttpSettings m_settings;
    bool m_bTimedOut = false;
    bool m_bConnected = false;
    Clock::time_point m_tpLastData;
    Clock::time_point m_tpDeadline;

    // Kept only while an exchange observer is installed: nobody else pays
    // for the copies.
    bool m_bRecord = false;
    std::chrono::system_clock::time_point m_tpStarted;
    std::int64_t m_llResolveUs = -1;         // the layer's own name look-up
    std::string m_strSent;                   // request line and headers, as libcurl wrote them
    std::vector<std::string> m_vecReceived;  // the last header block read, line ends cut
    std::int64_t m_llReceivedBytes = 0;
    curl_off_t m_times[5] = {0, 0, 0, 0, 0};  // name look-up, connect, pre-transfer, first byte, total
    std::string m_strPrimaryIp;
    long m_nPrimaryPort = 0;
    long m_nLocalPort = 0;
};

size_t CHttpHop::OnHeader(char* data, size_t size, size_t count, void* self)
{
    return static_cast<CHttpHop*>(self)->HeaderLine(data, size * count);
}

size_t CHttpHop::OnBody(char*, size_t, size_t, void*)
{
    // Not reached: the header callback stops the transfer first. Should
    // libcurl ever deliver body bytes, they are refused all the same.
    return 0;
}

int CHttpHop::OnConnected(void* self, char*, char*, int, int)
{
    auto* hop = static_cast<CHttpHop*>(self);
    hop->m_bConnected = true;
    hop->m_tpLastData = Clock::now();
    return CURL_PREREQFUNC_OK;
}

int CHttpHop::OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* self)
{
    if (type == CURLINFO_HEADER_OUT) {
        static_cast<CHttpHop*>(self)->m_strSent.append(data, size);
    }
    return 0;
}

size_t CHttpHop::HeaderLine(const char* data, size_t length)
{
    m_tpLastData = Clock::now();
    if (m_bRecord) {
        std::string line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        // Each answer, interim ones included, begins a block of its own; the
        // last one read is the answer that the exchange reports.
        if (line.compare(0, 5, "HTTP/") == 0 && (m_vecReceived.empty() || m_vecReceived.back().empty())) {
            m_vecReceived.clear();
            m_llReceivedBytes = 0;
        }
        m_vecReceived.push_back(std::move(line));
        m_llReceivedBytes += static_cast<std::int64_t>(length);
    }
    // Refusing the line once the block is settled stops the transfer: that is
    // how the body is never read, and MapResult tells a complete block from a
    // refused one.
    return m_parser.Feed(data, length) == CHeaderBlockParser::State::kReading ? length : 0;
}

DWORD CHttpHop::Run(const HopTarget& hop, const std::string& verb, bool http10, const std::string& agent, bool direct,
                    const std::string& extraHeaders, const std::string& body, const port::HttpSettings& settings,
                    Clock::time_point deadline)
{
    m_settings = settings;
    m_tpDeadline = deadline;
    m_bRecord = port::IsHttpExchangeObserved();
    if (m_bRecord) {
        m_tpStarted = std::chrono::system_clock::now();
    }
    std::optional<std::string> proxy = ProxyFor(hop, direct);
    CCurlSlist resolve;
    if (!proxy && !ParseDottedIPv4(hop.host)) {
        // The look-up counts against the request's deadline like any other
        // wait: a resolver that hangs must not hold the request past it.
        std::uint32_t address = 0;
        // Timed only for an observer: a request that nobody records pays nothing.
        const Clock::time_point tpLookup = m_bRecord ? Clock::now() : Clock::time_point{};
        const ELookup lookup = ResolveIPv4Until(hop.host, deadline, address);
        if (m_bRecord) {
            m_llResolveUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - tpLookup).count();
        }
        switch (lookup) {
        case ELookup::kResolved:
            break;
        case ELookup::kNotResolved:
            return ERROR_INTERNET_NAME_NOT_RESOLVED;
        case ELookup::kTimedOut:
            return ERROR_INTERNET_TIMEOUT;
        }
        in_addr addr{};
        addr.s_addr = address;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &addr, text, sizeof text);
        const std::string pin = hop.host + ":" + std::to_string(hop.port) + ":" + text;
        if (!AppendTo(resolve, pin.c_str())) {
            return ERROR_INTERNET_INTERNAL_ERROR;
        }
    }
    CCurlSlist headers;
    bool callerAccept = false;
    std::size_t pos = 0;
    while (pos < extraHeaders.size()) {
        std::size_t end = extraHeaders.find_first_of("\r\n", pos);
        if (end == std::string::npos) {
            end = extraHeaders.size();
        }
        std::string line = std::string(port::Trim(extraHeaders.substr(pos, end - pos), kLineSpaces));
        if (!line.empty() && !AppendTo(headers, line.c_str())) {
            return ERROR_INTERNET_INTERNAL_ERROR;
        }
        if (port::AsciiLower(line).compare(0, 7, "accept:") == 0) {
            callerAccept = true;
        }
        pos = end + 1;
    }
    // Accept types go out only when the caller names them, as with the
    // original call; libcurl would add "Accept: */*" of its own accord, and an
    // empty entry is how it is told not to.
    if (!callerAccept && !AppendTo(headers, "Accept:")) {
        return ERROR_INTERNET_INTERNAL_ERROR;
    }
    // Nor does a proxied request carry "Proxy-Connection", which libcurl
    // would add of its own accord; an empty entry tells it not to.
    CCurlSlist proxyHeaders;
    if (proxy && !AppendTo(proxyHeaders, "Proxy-Connection:")) {
        return ERROR_INTERNET_INTERNAL_ERROR;
    }

    CURL* easy = CThreadEasy::Get();
    if (easy == nullptr) {
        return ERROR_INTERNET_INTERNAL_ERROR;
    }

    std::string url = hop.Url();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);  // one connection per exchange
    // The verb goes out exactly as the caller spelled it ("Get").
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, one hop at a time
    if (!agent.empty()) {
        curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
    }
    if (headers) {
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    }
    if (!body.empty()) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    if (proxy) {
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
        curl_easy_setopt(easy, CURLOPT_PROXYHEADER, proxyHeaders.get());
    }
    if (resolve) {
        curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());
    }
    if (!proxy) {
        curl_easy_setopt(easy, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_settings.dwConnectTimeoutMs));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CHttpHop::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CHttpHop::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &CHttpHop::OnConnected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    if (m_bRecord) {
        // The request's own bytes reach the debug callback only in verbose
        // mode; with a callback of our own nothing is printed.
        curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &CHttpHop::OnDebug);
        curl_easy_setopt(easy, CURLOPT_DEBUGDATA, this);
        curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    }

    DWORD result = Drive(easy);
    if (m_bRecord) {
        TakeMeasurements(easy);
    }

    // Nothing set for this exchange outlives it: the handle would otherwise
    // keep pointing at the lists that their owners free on the way out.
    curl_easy_reset(easy);
    return result;
}

// libcurl's own time-out (CURLOPT_TIMEOUT) bounds the whole exchange and its
// low-speed limit counts whole seconds; the receive time-out here bounds each
// wait for data instead. The easy handle runs on a private multi handle, and
// every wait is a curl_multi_wait that ends early when the socket has an
// event: an event is data (or the peer's close) arriving, so the steady-clock
// time of the last one, taken when the wait returns, is accurate to the
// millisecond. The clock starts when the connection is made (the connect
// phase has its own time-out), and each wait lasts only as long as is left
// of the receive time-out.
//
// Data that keeps trickling in never lets the receive time-out trip, so the
// request also has one deadline over everything, connect phase included; a
// wait never outlasts it either.
//
// The multi handle is the thread's own and lives as long as the thread:
// making one costs a socket pair, a good part of a loopback exchange, and
// worker threads run task after task. Connections are never reused
// (CURLOPT_FORBID_REUSE), so nothing of one exchange reaches the next.
class CThreadMulti {
public:
    CURLM* Get()
    {
        if (!m_spMulti) {
            m_spMulti.reset(curl_multi_init());
        }
        return m_spMulti.get();
    }

private:
    CCurlMulti m_spMulti;
};

// An easy handle on a multi handle for one scope: it is taken off again on
// every way out, so the thread's multi handle never keeps a finished one.
class CMultiAttachment {
public:
    CMultiAttachment(CURLM* multi, CURL* easy)
        : m_pMulti(multi), m_pEasy(easy), m_bAttached(curl_multi_add_handle(multi, easy) == CURLM_OK)
    {
    }
    ~CMultiAttachment()
    {
        if (m_bAttached) {
            curl_multi_remove_handle(m_pMulti, m_pEasy);
        }
    }
    CMultiAttachment(const CMultiAttachment&) = delete;
    CMultiAttachment& operator=(const CMultiAttachment&) = delete;
    explicit operator bool() const { return m_bAttached; }

private:
    CURLM* m_pMulti;
    CURL* m_pEasy;
    bool m_bAttached;
};

DWORD CHttpHop::Drive(CURL* easy)
{
    thread_local CThreadMulti t_multi;
    CURLM* multi = t_multi.Get();
    if (multi == nullptr) {
        return ERROR_INTERNET_INTERNAL_ERROR;
    }
    CMultiAttachment attachment(multi, easy);
    if (!attachment) {
        return ERROR_INTERNET_INTERNAL_ERROR;
    }
    const auto receiveTimeout = std::chrono::milliseconds(m_settings.dwReceiveTimeoutMs);
    bool internalError = false;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            internalError = true;
            break;
        }
        if (running == 0) {
            break;
        }
        const auto now = Clock::now();
        if (now >= m_tpDeadline) {
            m_bTimedOut = true;
            break;
        }
        auto left = std::min<Clock::duration>(std::chrono::seconds(1), m_tpDeadline - now);
        if (m_bConnected) {
            auto idle = now - m_tpLastData;
            if (idle >= receiveTimeout) {
                m_bTimedOut = true;
                break;
            }
            left = std::min<Clock::duration>(m_tpDeadline - now, receiveTimeout - idle);
        }
        const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left);
        const int waitMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, leftMs.count()));
        int events = 0;
        if (curl_multi_wait(multi, nullptr, 0, waitMs, &events) != CURLM_OK) {
            internalError = true;
            break;
        }
        if (events > 0 && m_bConnected) {
            m_tpLastData = Clock::now();
        }
    }
    CURLcode code = CURLE_OK;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
            code = msg->data.result;
        }
    }
    if (internalError) {
        return ERROR_INTERNET_INTERNAL_ERROR;
    }
    return MapResult(code);
}

DWORD CHttpHop::MapResult(CURLcode code) const
{
    switch (m_parser.GetState()) {
    case CHeaderBlockParser::State::kInvalid:
    case CHeaderBlockParser::State::kTooLarge:
        return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CHeaderBlockParser::State::kDone:
        return 0;  // stopped on purpose after the header block
    case CHeaderBlockParser::State::kReading:
        break;
    }
    if (m_bTimedOut) {
        return ERROR_INTERNET_TIMEOUT;
    }
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
        return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
        return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
        return ERROR_INTERNET_TIMEOUT;
    case CURLE_UNSUPPORTED_PROTOCOL:  // an answer that is not HTTP (read as HTTP/0.9)
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_OUT_OF_MEMORY:  // a single header line beyond libcurl's own limit
        return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_OK:  // ended without a complete header block
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        return ERROR_INTERNET_CONNECTION_ABORTED;
    default:
        return ERROR_INTERNET_INTERNAL_ERROR;
    }
}

void CHttpHop::TakeMeasurements(CURL* easy)
{
    const CURLINFO kTimes[5] = {CURLINFO_NAMELOOKUP_TIME_T, CURLINFO_CONNECT_TIME_T, CURLINFO_PRETRANSFER_TIME_T,
                                CURLINFO_STARTTRANSFER_TIME_T, CURLINFO_TOTAL_TIME_T};
    for (int i = 0; i < 5; ++i) {
        if (curl_easy_getinfo(easy, kTimes[i], &m_times[i]) != CURLE_OK) {
            m_times[i] = 0;
        }
    }
    char* ip = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) {
        m_strPrimaryIp = ip;
    }
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &m_nPrimaryPort);
    curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &m_nLocalPort);
}

// "Name: value" lines into fields; a folded line continues the value before it.
port::HttpHeaderFields SplitHeaderLines(const std::vector<std::string>& lines, std::size_t first)
{
    port::HttpHeaderFields fields;
    for (std::size_t i = first; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty()) {
            continue;
        }
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
            fields.back().second.append(" ").append(port::Trim(line, kLineSpaces));
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            fields.emplace_back(line, std::string());
        } else {
            std::size_t value = line.find_first_not_of(" \t", colon + 1);
            fields.emplace_back(line.substr(0, colon), value == std::string::npos ? std::string() : line.substr(value));
        }
    }
    return fields;
}

port::HttpExchangeRecord CHttpHop::Record(const HopTarget& hop, const std::string& verb, bool http10, DWORD error,
                                          const std::string& redirect) const
{
    port::HttpExchangeRecord record;
    record.tag = port::CurrentHttpExchangeTag();
    record.tpStarted = m_tpStarted;
    record.strMethod = verb;
    record.strUrl = hop.Url();
    record.strHttpVersion = http10 ? "HTTP/1.0" : "HTTP/1.1";
    if (!m_strSent.empty()) {
        std::vector<std::string> lines;
        std::size_t pos = 0;
        while (pos < m_strSent.size()) {
            std::size_t end = m_strSent.find('\n', pos);
            if (end == std::string::npos) {
                end = m_strSent.size();
            }
            std::string line = m_strSent.substr(pos, end - pos);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            lines.push_back(std::move(line));
            pos = end + 1;
        }
        record.strRequestLine = lines.front();
        const std::size_t space = record.strRequestLine.rfind(' ');
        if (space != std::string::npos) {
            record.strHttpVersion = record.strRequestLine.substr(space + 1);
        }
        record.vecRequestHeaders = SplitHeaderLines(lines, 1);
        record.llRequestHeaderBytes = static_cast<std::int64_t>(m_strSent.size());
    }
    // A block that the parser refused is no answer: it is told by the error.
    if (error == 0 || error == ERROR_HTTP_REDIRECT_FAILED) {
        record.nStatus = m_parser.Status();
        if (!m_vecReceived.empty()) {
            record.strStatusLine = m_vecReceived.front();
            const std::size_t sp1 = record.strStatusLine.find(' ');
            record.strResponseVersion = record.strStatusLine.substr(0, sp1);
            const std::size_t sp2 = sp1 == std::string::npos ? sp1 : record.strStatusLine.find(' ', sp1 + 1);
            if (sp2 != std::string::npos) {
                record.strStatusText = record.strStatusLine.substr(sp2 + 1);
            }
            record.vecResponseHeaders = SplitHeaderLines(m_vecReceived, 1);
            record.llResponseHeaderBytes = m_llReceivedBytes;
        }
        record.strRedirectUrl = redirect;
    }
    record.dwError = error;
    auto us = [](curl_off_t value) {
        return static_cast<std::int64_t>(value);
    };
    const curl_off_t lookup = m_times[0];
    const curl_off_t connect = m_times[1];
    const curl_off_t pre = m_times[2];
    const curl_off_t first = m_times[3];
    const curl_off_t total = m_times[4];
    if (m_llResolveUs >= 0 || lookup > 0) {
        record.llDnsUs = std::max<std::int64_t>(m_llResolveUs, 0) + us(lookup);
    }
    if (connect > 0) {
        record.llConnectUs = us(connect - lookup);
        if (pre >= connect) {
            record.llSendUs = us(pre - connect);
        }
        if (first >= pre && pre > 0) {
            record.llWaitUs = us(first - pre);
            record.llReceiveUs = total >= first ? us(total - first) : 0;
        }
        record.strServerAddress = m_strPrimaryIp;
        record.nServerPort = m_nPrimaryPort;
        record.nLocalPort = m_nLocalPort;
    }
    return record;
}

bool IsFollowedRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool NoProxyMatches(const std::string& list, const std::string& hostIn, std::vector<std::string>* malformed)
{
    using Kind = CNoProxyEntry::Kind;
    std::string host = port::AsciiLower(hostIn);
    if (!host.empty() && host.back() == '.') {
        host.pop_back();  // "example.test." names the same host as "example.test"
    }
    const std::optional<std::uint32_t> address = ParseDottedIPv4(host);
    bool match = false;
    // The whole list is read even after a match, so that every malformed
    // entry is reported whatever host is asked about first.
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t end = list.find_first_of(", \t", pos);
        if (end == std::string::npos) {
            end = list.size();
        }
        std::string entry = port::AsciiLower(list.substr(pos, end - pos));
        pos = end + 1;
        if (entry.empty()) {
            continue;
        }
        CNoProxyEntry parsed = ReadNoProxyEntry(entry);
        switch (parsed.kind) {
        case Kind::kAny:
            match = true;
            break;
        case Kind::kIPv4:
            // Addresses match addresses only: a name entry such as "1" must not
            // take in 127.0.0.1 as a "sub-domain".
            if (address && (*address & parsed.mask) == parsed.net) {
                match = true;
            }
            break;
        case Kind::kName:
            if (!address && (host == parsed.name ||
                             (host.size() > parsed.name.size() &&
                              host.compare(host.size() - parsed.name.size(), parsed.name.size(), parsed.name) == 0 &&
                              host[host.size() - parsed.name.size() - 1] == '.'))) {
                match = true;
            }
            break;
        case Kind::kIPv6:
            break;
        case Kind::kMalformed:
            if (malformed != nullptr) {
                malformed->push_back(list.substr(pos - entry.size() - 1, entry.size()));
            }
            break;
        }
    }
    return match;
}

}  // namespace port::detail

namespace port::testhooks {

void ResetNoProxyWarnings()
{
    CMutexLock lock(detail::g_noProxyWarnedMutex);
    detail::NoProxyWarned().clear();
}

}  // namespace port::testhooks

namespace port::detail {

CHeaderBlockParser::State CHeaderBlockParser::Feed(const char* data, std::size_t length)
{
    if (m_state != State::kReading) {
        return m_state;
    }
    m_cbBytes += length;
    if (m_cbBytes > kMaxBytes) {
        return m_state = State::kTooLarge;
    }
    // libcurl refuses a NUL anywhere in the header block; so does the parser
    // when driven alone, since a NUL would cut short every value that holds it
    // once it is wide text.
    if (std::memchr(data, '\0', length) != nullptr) {
        return m_state = State::kInvalid;
    }
    std::string line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }

    if (!m_bInBlock) {
        // "HTTP/x.y NNN reason": the first line of every answer, interim ones
        // included. Codes below 100 are no HTTP, as libcurl also holds.
        std::size_t sp = line.find(' ');
        if (line.compare(0, 5, "HTTP/") != 0 || sp == std::string::npos || line.size() < sp + 4 ||
            line[sp + 1] == '0') {
            return m_state = State::kInvalid;
        }
        int status = 0;
        for (std::size_t i = sp + 1; i < sp + 4; ++i) {
            if (line[i] < '0' || line[i] > '9') {
                return m_state = State::kInvalid;
            }
            status = status * 10 + (line[i] - '0');
        }
        m_nStatus = status;
        m_vecHeaders.clear();
        m_bInBlock = true;
        return m_state;
    }
    if (line.empty()) {
        m_bInBlock = false;
        // Interim answers (100 Continue) are followed by the real one.
        if (m_nStatus >= 100 && m_nStatus < 200 && m_nStatus != 101) {
            return m_state;
        }
        return m_state = State::kDone;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !m_vecHeaders.empty()) {
        // A folded line continues the value before it.
        std::string more(port::Trim(line, kLineSpaces));
        std::string& value = m_vecHeaders.back().second;
        if (!more.empty()) {
            value += value.empty() ? more : " " + more;
        }
        return m_state;
    }
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
        m_vecHeaders.emplace_back(port::Trim(line.substr(0, colon), kLineSpaces),
                                  port::Trim(line.substr(colon + 1), kLineSpaces));
    }
    return m_state;
}

DWORD RunHttpExchange(const CRequestObject& request, const std::string& extraHeaders, const std::string& body,
                      int& status, HeaderList& headers)
{
    EnsureCurlInitialised();
    const CConnectObject& connect = *request.m_spConnect;
    const CSessionObject& session = *connect.m_spSession;

    // One deadline for the whole request, name look-ups and redirects included:
    // a chain of slow hops must not stretch it ten times over.
    const port::HttpSettings settings = port::GetHttpSettings();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(settings.dwRequestTimeoutMs);
    HopTarget hop{"http", connect.m_strHost, connect.m_wPort, request.m_strTarget};
    std::string verb = request.m_strVerb;
    std::string hopBody = body;
    for (int redirects = 0;; ++redirects) {
        CHttpHop exchange;
        DWORD error = exchange.Run(hop, verb, request.m_bHttp10, session.m_strAgent, session.m_bDirect, extraHeaders,
                                   hopBody, settings, deadline);
        // Told once per hop, whatever became of it; a hop that began before
        // an observer was installed has nothing to tell.
        auto notify = [&](DWORD dwError, const std::string& redirect) {
            if (exchange.Recorded()) {
                port::NotifyHttpExchange(exchange.Record(hop, verb, request.m_bHttp10, dwError, redirect));
            }
        };
        if (error != 0) {
            notify(error, std::string());
            return error;
        }
        std::string location;
        const int hopStatus = exchange.m_parser.Status();
        for (const auto& header : exchange.m_parser.Headers()) {
            if (port::AsciiLower(header.first) == "location") {
                location = header.second;
                break;
            }
        }
        if (!IsFollowedRedirect(hopStatus) || location.empty()) {
            notify(0, std::string());
            status = hopStatus;
            headers = exchange.m_parser.TakeHeaders();
            return 0;
        }
        // A redirect that goes round in circles, or to a place that cannot be
        // reached over HTTP, fails rather than passing its 3xx off as the answer.
        if (redirects == kMaxRedirects) {
            notify(ERROR_HTTP_REDIRECT_FAILED, std::string());
            return ERROR_HTTP_REDIRECT_FAILED;
        }
        std::optional<HopTarget> next = FollowLocation(hop, location);
        if (!next) {
            notify(ERROR_HTTP_REDIRECT_FAILED, std::string());
            return ERROR_HTTP_REDIRECT_FAILED;
        }
        notify(0, next->Url());
        hop = *next;
        // As browsers do: a 303, and a POST answered by 301 or 302, go on as GET without the body.
        std::string lowerVerb = port::AsciiLower(verb);
        if ((hopStatus == 303 && lowerVerb != "head" && lowerVerb != "get") ||
            ((hopStatus == 301 || hopStatus == 302) && lowerVerb == "post")) {
            verb = "GET";
            hopBody.clear();
        }
    }
}

}  // namespace port::detail

namespace port {

void SetHttpSettings(const HttpSettings& settings)
{
    CMutexLock lock(detail::g_settingsMutex);
    detail::g_settings = settings;
}

HttpSettings GetHttpSettings()
{
    CMutexLock lock(detail::g_settingsMutex);
    return detail::g_settings;
}

}  // namespace port
