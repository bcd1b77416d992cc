// One hop of the exchange behind HttpSendRequestW, on libcurl: connect, send,
// read the status line and headers of the answer, and stop before the body.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../shared/HeaderLines.h"
#include "HttpHop.h"
#include "HttpInternal.h"
#include "port/ascii.h"
#include "port/http_exchange.h"

namespace port::detail {

namespace {

// Owners of the libcurl objects other than the easy handle: each is released
// by the one object that holds it, on every way out.
struct CCurlSlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CCurlSlist = std::unique_ptr<curl_slist, CCurlSlistFree>;

struct CCurlMultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using CCurlMulti = std::unique_ptr<CURLM, CCurlMultiCleanup>;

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

// The header list of a request that has no headers of the caller's: only the
// entry that keeps libcurl's own "Accept: */*" out. Made once and never
// freed; libcurl only reads it, so every exchange shares it. Null when
// libcurl had no memory for it.
curl_slist* NoAcceptList()
{
    static curl_slist* const s_pList = curl_slist_append(nullptr, "Accept:");
    return s_pList;
}

}  // namespace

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
    // empty entry is how it is told not to. A request without headers of the
    // caller's, the usual one, takes the list that holds only that entry.
    curl_slist* requestHeaders = headers.get();
    if (!headers) {
        requestHeaders = NoAcceptList();
    } else if (!callerAccept && AppendTo(headers, "Accept:")) {
        requestHeaders = headers.get();
    } else if (!callerAccept) {
        requestHeaders = nullptr;
    }
    if (requestHeaders == nullptr) {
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
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, requestHeaders);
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

    const Clock::time_point tpDrive = m_bRecord ? Clock::now() : Clock::time_point{};
    DWORD result = Drive(easy);
    if (m_bRecord) {
        m_llDriveUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - tpDrive).count();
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
    // A settled block is judged by the grammar alone: libcurl was stopped on
    // purpose once it was whole or refused.
    if (m_parser.GetState() != CHeaderBlockParser::State::kReading) {
        return HeaderBlockError(m_parser.GetState());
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

port::HttpExchangeRecord CHttpHop::Record(const HopTarget& hop, const std::string& verb, bool http10, DWORD error,
                                          const std::string& redirect) const
{
    port::HttpExchangeRecord record;
    record.tag = port::CurrentHttpExchangeTag();
    record.tpStarted = m_tpStarted;
    record.strMethod = verb;
    record.strUrl = hop.Url();
    record.strHttpVersion = http10 ? "HTTP/1.0" : "HTTP/1.1";
    const std::vector<std::string> lines = SplitHeaderBlock(m_strSent);
    if (!lines.empty()) {
        record.strRequestLine = lines.front();
        const std::size_t space = record.strRequestLine.rfind(' ');
        if (space != std::string::npos) {
            record.strHttpVersion = record.strRequestLine.substr(space + 1);
        }
        record.vecRequestHeaders = SplitHeaderFields(lines, 1);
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
            record.vecResponseHeaders = SplitHeaderFields(m_vecReceived, 1);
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
    // A phase that began and never ended was under way when the exchange
    // ended, and lasts until then: a server that never answers shows as the
    // wait it caused.
    const curl_off_t end = error == 0 ? m_times[4] : std::max<curl_off_t>(m_times[4], m_llDriveUs);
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
            record.llReceiveUs = end >= first ? us(end - first) : 0;
        } else if (pre > 0 && end >= pre) {
            record.llWaitUs = us(end - pre);
        }
        record.strServerAddress = m_strPrimaryIp;
        record.nServerPort = m_nPrimaryPort;
        record.nLocalPort = m_nLocalPort;
    } else if ((error == ERROR_INTERNET_TIMEOUT || error == ERROR_INTERNET_CANNOT_CONNECT) && end > lookup) {
        // The time spent trying to connect.
        record.llConnectUs = us(end - lookup);
    }
    return record;
}

}  // namespace port::detail
