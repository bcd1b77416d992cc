#include "ReplayServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "port/errno_text.h"
#include "port/escape.h"

namespace shdreplay {

namespace {

// Connections held at once. Each has a thread of its own, so that one
// answer's recorded wait or silence holds up no other.
constexpr unsigned kMaxConnections = 512;
// A client that connects and then says nothing is dropped after this.
constexpr unsigned kConnectionTimeoutSeconds = 10;
// Room for the request head beside the largest recorded answer head.
constexpr std::size_t kMinConnectionMemory = 32 * 1024;
// How often a held answer looks whether its client is gone or the server stops.
constexpr int kHoldSliceMs = 100;
// A client that shut down its sending side cannot say when it gives up: a
// recorded silence lasts its recorded wait more, or this when the archive
// has none (the harness's own deadline of a request).
constexpr double kHalfClosedSilenceMs = 120000;
// Answered where the archive names an invalid answer but lacks its bytes:
// no HTTP at all, which every client refuses as the recorded one was.
constexpr char kInvalidAnswer[] = "not an HTTP answer\r\n\r\n";
// Of the never-served entries, the summary names this many of each request.
constexpr std::size_t kNamedNeverServed = 10;

std::string Shown(const std::string& text)
{
    return port::EscapeOutsideText(std::string_view(text));
}

// Errors a server can cause by what it does on the connection; any other
// (a name that did not resolve, a refused connection) happened before any
// server was reached.
bool IsServerTimeout(const std::string& strError)
{
    return strError == "ERROR_INTERNET_TIMEOUT";
}

bool IsServerClose(const std::string& strError)
{
    return strError == "ERROR_INTERNET_CONNECTION_ABORTED" || strError == "ERROR_INTERNET_CONNECTION_RESET";
}

bool IsInvalidAnswer(const std::string& strError)
{
    return strError == "ERROR_HTTP_INVALID_SERVER_RESPONSE";
}

std::string Milliseconds(double dMs)
{
    char szText[64];
    std::snprintf(szText, sizeof szText, dMs < 1e18 ? "%.0f" : "%.6g", dMs);
    return szText;
}

bool IsNamed(const std::pair<std::string, std::string>& header, const char* pszName)
{
    return header.first.size() == std::strlen(pszName) &&
           std::equal(header.first.begin(), header.first.end(), pszName,
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace

struct CReplayServer::CRequest {
    std::string strUri;  // as the request line carried it
    bool bStarted = false;
};

CReplayServer::CReplayServer(std::vector<RecordedEntry> vecEntries, ReplayOptions options)
    : m_vecEntries(std::move(vecEntries)), m_options(std::move(options))
{
    for (const RecordedEntry& entry : m_vecEntries) {
        if (!entry.strOrigin.empty()) {
            m_setOrigins.insert(entry.strOrigin);
        }
    }
}

CReplayServer::~CReplayServer()
{
    Stop();
    if (m_nListenFd >= 0) {
        ::close(m_nListenFd);
    }
}

void CReplayServer::Stop()
{
    m_bStopping = true;
    if (m_pDaemon != nullptr) {
        // Held answers see the flag within a slice; then every connection
        // closes, the threads are joined and the listening socket closed.
        MHD_stop_daemon(m_pDaemon);
        m_pDaemon = nullptr;
    }
}

std::string CReplayServer::Key(const std::string& strTarget) const
{
    return WithoutQueryNames(strTarget, m_options.vecIgnoredQuery);
}

std::string CReplayServer::Relocated(const RecordedEntry& entry, const std::string& strLocation,
                                     std::vector<std::string>& vecNotes) const
{
    const std::string strOrigin = UrlOrigin(strLocation);
    if (strOrigin.empty()) {
        return strLocation;  // relative: it stays on this server already
    }
    if (m_setOrigins.count(strOrigin) == 0) {
        vecNotes.push_back(Describe(entry) + ": Location \"" + Shown(strLocation) +
                           "\" names a host the archive never reached; left as recorded, so the client follows "
                           "it away from the stand-in");
        return strLocation;
    }
    const std::size_t nAuthority = strLocation.find("://") + 3;
    const std::size_t nRest = strLocation.find_first_of("/?#", nAuthority);
    std::string strRest = nRest == std::string::npos ? std::string() : strLocation.substr(nRest);
    if (strRest.empty() || strRest.front() != '/') {
        strRest.insert(0, "/");
    }
    return "http://127.0.0.1:" + std::to_string(m_nPort) + strRest;
}

std::string CReplayServer::Describe(const RecordedEntry& entry) const
{
    return "entry " + std::to_string(entry.nIndex) + " (" + Shown(entry.strMethod) + " " + Shown(entry.strTarget) + ")";
}

void CReplayServer::Build(const RecordedEntry& entry, CAnswer& answer, std::vector<std::string>& vecNotes) const
{
    answer.dWaitMs = entry.dWaitMs;
    if (entry.dWaitMs > kMaxHeldWaitMs) {
        answer.dWaitMs = kMaxHeldWaitMs;
        if (m_options.bTiming) {
            vecNotes.push_back(Describe(entry) + ": timings.wait of " + Milliseconds(entry.dWaitMs) +
                               " ms is beyond a day; held as silence until the client gives up");
            answer.eKind = EKind::Silence;
            return;
        }
    }
    if (IsInvalidAnswer(entry.strError)) {
        answer.eKind = EKind::Respond;
        if (entry.optReceived && !entry.optReceived->empty()) {
            answer.strBytes = *entry.optReceived;
        } else {
            answer.strBytes = kInvalidAnswer;
            vecNotes.push_back(Describe(entry) +
                               ": the archive holds no bytes of the invalid answer; replayed as "
                               "bytes that are not HTTP");
        }
        return;
    }
    if (entry.nStatus == 0 || !entry.strError.empty()) {
        const std::string strWhat = entry.strError.empty() ? "no answer" : entry.strError;
        if (entry.nStatus != 0) {
            vecNotes.push_back(Describe(entry) + ": status " + std::to_string(entry.nStatus) + " with " +
                               Shown(strWhat) + ": replayed as a closed connection without an answer");
        } else if (IsServerTimeout(entry.strError)) {
            answer.eKind = EKind::Silence;
        } else if (!IsServerClose(entry.strError)) {
            vecNotes.push_back(Describe(entry) + ": " + Shown(strWhat) +
                               " came before any server answered; replayed as a closed connection");
        }
        return;
    }
    if (entry.nStatus < 100) {
        vecNotes.push_back(Describe(entry) + ": status " + std::to_string(entry.nStatus) +
                           " cannot be sent; replayed as a closed connection");
        return;
    }
    answer.eKind = EKind::Respond;
    // HTTP/2 and later have no text form: their answers go as HTTP/1.1.
    const bool bTextVersion = entry.strHttpVersion == "HTTP/1.0" || entry.strHttpVersion == "HTTP/1.1";
    const bool bLineSafeText = entry.strStatusText.find_first_of("\r\n") == std::string::npos;
    if (!bLineSafeText) {
        vecNotes.push_back(Describe(entry) + ": status text \"" + Shown(entry.strStatusText) +
                           "\" holds a line break and is left out");
    }
    std::string& strBytes = answer.strBytes;
    strBytes = (bTextVersion ? entry.strHttpVersion : std::string("HTTP/1.1")) + " " + std::to_string(entry.nStatus) +
               " " + (bLineSafeText ? entry.strStatusText : std::string()) + "\r\n";
    std::optional<std::string> optLength;
    bool bChunked = false;
    for (const auto& header : entry.vecHeaders) {
        const auto& [strName, strValue] = header;
        // A line break would end the header early and let what follows pass
        // as headers of its own; a colon in a name would move the split.
        const bool bSafe = !strName.empty() && strName.find_first_of(":\r\n") == std::string::npos &&
                           strValue.find_first_of("\r\n") == std::string::npos;
        if (!bSafe) {
            vecNotes.push_back(Describe(entry) + ": header \"" + Shown(strName) + ": " + Shown(strValue) +
                               "\" cannot be sent as one header and is left out");
            continue;
        }
        strBytes.append(strName).append(": ");
        strBytes.append(IsNamed(header, "location") ? Relocated(entry, strValue, vecNotes) : strValue).append("\r\n");
        if (IsNamed(header, "content-length") && !optLength) {
            optLength = strValue;
        }
        bChunked = bChunked || (IsNamed(header, "transfer-encoding") && strValue.size() >= 7 &&
                                IsNamed({strValue.substr(strValue.size() - 7), ""}, "chunked"));
    }
    strBytes += "\r\n";
    const std::string strBody = entry.optBody.value_or(std::string());
    if (bChunked) {
        // The archive holds the body without its chunks: it goes as one.
        if (!strBody.empty()) {
            char szSize[32];
            std::snprintf(szSize, sizeof szSize, "%zx\r\n", strBody.size());
            strBytes.append(szSize).append(strBody).append("\r\n");
        }
        strBytes += "0\r\n\r\n";
    } else {
        strBytes += strBody;
    }
    if (!entry.optBody && optLength && *optLength != "0") {
        vecNotes.push_back(Describe(entry) + ": the archive holds no body; the answer ends short of its recorded " +
                           "Content-Length " + Shown(*optLength));
    } else if (entry.optBody && optLength && *optLength != std::to_string(strBody.size())) {
        vecNotes.push_back(Describe(entry) + ": the archive's body is " + std::to_string(strBody.size()) +
                           " bytes, its recorded Content-Length " + Shown(*optLength));
    }
}

void CReplayServer::Prepare(std::vector<std::string>& vecNotes)
{
    m_vecAnswers.resize(m_vecEntries.size());
    for (std::size_t i = 0; i < m_vecEntries.size(); ++i) {
        const RecordedEntry& entry = m_vecEntries[i];
        if (!entry.bStartedRead) {
            vecNotes.push_back(Describe(entry) + ": startedDateTime \"" + Shown(entry.strStarted) +
                               "\" is no ISO 8601 date and time with an offset; served after the entry recorded "
                               "before it");
        }
        m_vecAnswers[i].nEntry = i;
        Build(entry, m_vecAnswers[i], vecNotes);
        m_mapQueues[{entry.strMethod, Key(entry.strTarget)}].vecAnswers.push_back(&m_vecAnswers[i]);
    }
}

CReplayServer::CAnswer* CReplayServer::Next(const std::string& strMethod, const std::string& strTarget)
{
    const std::lock_guard<std::mutex> lock(m_mtx);
    const auto found = m_mapQueues.find({strMethod, Key(strTarget)});
    if (found == m_mapQueues.end()) {
        ++m_mapUnmatched[{strMethod, strTarget}];
        return nullptr;
    }
    CQueue& queue = found->second;
    CAnswer* pAnswer = queue.vecAnswers[std::min(queue.nNext, queue.vecAnswers.size() - 1)];
    queue.nNext = std::min(queue.nNext + 1, queue.vecAnswers.size());
    ++pAnswer->ullServed;
    return pAnswer;
}

bool CReplayServer::Summary(std::vector<std::string>& vecLines)
{
    const std::lock_guard<std::mutex> lock(m_mtx);
    unsigned long long ullUnmatched = 0;
    for (const auto& [key, ullCount] : m_mapUnmatched) {
        ullUnmatched += ullCount;
    }
    std::size_t nNeverServed = 0;
    for (const CAnswer& answer : m_vecAnswers) {
        nNeverServed += answer.ullServed == 0 ? 1 : 0;
    }
    vecLines.push_back("strict replay: " + std::to_string(ullUnmatched) +
                       (ullUnmatched == 1 ? " request" : " requests") + " matched no entry; " +
                       std::to_string(nNeverServed) + " of " + std::to_string(m_vecAnswers.size()) +
                       " entries never served");
    for (const auto& [key, ullCount] : m_mapUnmatched) {
        vecLines.push_back("unmatched: " + Shown(key.first) + " " + Shown(key.second) +
                           (ullCount > 1 ? " (" + std::to_string(ullCount) + " times)" : std::string()));
    }
    for (const auto& [key, queue] : m_mapQueues) {
        std::string strEntries;
        std::size_t nNever = 0;
        for (const CAnswer* pAnswer : queue.vecAnswers) {
            if (pAnswer->ullServed != 0) {
                continue;
            }
            if (nNever < kNamedNeverServed) {
                strEntries += (nNever == 0 ? "" : ", ") + std::to_string(m_vecEntries[pAnswer->nEntry].nIndex);
            } else if (nNever == kNamedNeverServed) {
                strEntries += ", ...";
            }
            ++nNever;
        }
        if (nNever > 0) {
            vecLines.push_back("never served: " + std::to_string(nNever) + " of " +
                               std::to_string(queue.vecAnswers.size()) + " entries for " + Shown(key.first) + " " +
                               Shown(key.second) + " (entry " + strEntries + ")");
        }
    }
    return ullUnmatched == 0;
}

bool CReplayServer::Hold(MHD_Connection* connection, double dMs, double dHalfClosedMs) const
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const int fd = info != nullptr ? info->connect_fd : -1;
    const auto Deadline = [](double dFromNowMs) {
        return std::chrono::steady_clock::now() +
               std::chrono::microseconds(static_cast<long long>(std::clamp(dFromNowMs, 0.0, kMaxHeldWaitMs) * 1000.0));
    };
    auto deadline = Deadline(dMs);
    bool bEndless = dMs < 0;
    // The request has been read whole: anything readable now is the client's
    // end of sending, or a next request it should not send yet. Neither ends
    // the hold: only a reset or a full close does, which poll tells whatever
    // it is asked.
    short nEvents = POLLIN;
    while (!m_bStopping) {
        int nSlice = kHoldSliceMs;
        if (!bEndless) {
            // Rounded up: a hold never ends short of its time.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return true;
            }
            nSlice = static_cast<int>(std::min<long long>(left.count(), kHoldSliceMs));
        }
        if (fd < 0) {
            ::poll(nullptr, 0, nSlice);
            continue;
        }
        pollfd pfd = {fd, nEvents, 0};
        if (::poll(&pfd, 1, nSlice) <= 0) {
            continue;
        }
        if ((pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            return false;
        }
        if ((pfd.revents & POLLIN) != 0) {
            char c = 0;
            const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return false;
            }
            if (n == 0 && bEndless) {
                // A half-closed client cannot say when it gives up.
                bEndless = false;
                deadline = Deadline(dHalfClosedMs);
            }
            if (n >= 0) {
                nEvents = 0;
            }
        }
    }
    return false;
}

MHD_Result CReplayServer::Answer(MHD_Connection* connection, CRequest& request, const char* pszMethod)
{
    const std::string strMethod = pszMethod;
    // The absolute form, as a proxy is asked, names the same path and query.
    const CAnswer* pAnswer = Next(strMethod, RequestTarget(request.strUri));
    if (pAnswer == nullptr) {
        std::fprintf(stderr, "shd-proxy-standin: no recorded answer for %s %s: 404\n", Shown(strMethod).c_str(),
                     Shown(request.strUri).c_str());
        MHD_Response* response = MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT);
        if (response == nullptr) {
            return MHD_NO;
        }
        // One request per connection, as the stand-in's own answers go.
        const MHD_Result result = MHD_add_response_header(response, "Connection", "close") == MHD_YES
                                      ? MHD_queue_response(connection, MHD_HTTP_NOT_FOUND, response)
                                      : MHD_NO;
        MHD_destroy_response(response);
        return result;
    }
    const double dHalfClosedMs = pAnswer->dWaitMs > 0 ? pAnswer->dWaitMs : kHalfClosedSilenceMs;
    switch (pAnswer->eKind) {
    case EKind::Silence:
        Hold(connection, -1, dHalfClosedMs);
        return MHD_NO;
    case EKind::Close:
        if (m_options.bTiming) {
            Hold(connection, pAnswer->dWaitMs, 0);
        }
        return MHD_NO;
    case EKind::Respond:
        break;
    }
    if (!m_options.bTiming || Hold(connection, pAnswer->dWaitMs, 0)) {
        Send(connection, pAnswer->strBytes);
    }
    // Ends the connection without an answer of the library's own.
    return MHD_NO;
}

bool CReplayServer::Send(MHD_Connection* connection, const std::string& strBytes)
{
    // This connection's thread runs this handler: the library does nothing
    // with the socket meanwhile.
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) {
        return false;
    }
    const int fd = info->connect_fd;
    std::size_t nSent = 0;
    while (nSent < strBytes.size()) {
        const ssize_t n = ::send(fd, strBytes.data() + nSent, strBytes.size() - nSent, MSG_NOSIGNAL);
        if (n > 0) {
            nSent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd pfd = {fd, POLLOUT, 0};
            if (::poll(&pfd, 1, static_cast<int>(kConnectionTimeoutSeconds * 1000)) > 0) {
                continue;
            }
        }
        return false;
    }
    return true;
}

void* CReplayServer::OnUri(void*, const char* pszUri, MHD_Connection*)
{
    auto upRequest = std::make_unique<CRequest>();
    upRequest->strUri = pszUri != nullptr ? pszUri : "";
    return upRequest.release();
}

MHD_Result CReplayServer::OnRequest(void* cls, MHD_Connection* connection, const char*, const char* method, const char*,
                                    const char*, size_t* upload_data_size, void** req_cls)
{
    auto* pRequest = static_cast<CRequest*>(*req_cls);
    if (pRequest == nullptr) {
        return MHD_NO;
    }
    // A request's body is read and dropped before the answer: the first call
    // comes with the head alone, the last with nothing more to read.
    if (!pRequest->bStarted) {
        pRequest->bStarted = true;
        return MHD_YES;
    }
    if (*upload_data_size != 0) {
        *upload_data_size = 0;
        return MHD_YES;
    }
    return static_cast<CReplayServer*>(cls)->Answer(connection, *pRequest, method);
}

void CReplayServer::OnCompleted(void*, MHD_Connection*, void** req_cls, MHD_RequestTerminationCode)
{
    delete static_cast<CRequest*>(*req_cls);
    *req_cls = nullptr;
}

void CReplayServer::OnLog(void* cls, const char* format, va_list args)
{
    // Ending a connection after writing the recorded answer is this server's
    // way of answering, not the fault the library takes it for.
    // The library hands some messages over whole, as "%s".
    static const char kMessage[] = "Application reported internal error";
    const char* pszText = format;
    va_list copy;
    va_copy(copy, args);
    if (std::strncmp(format, "%s", 2) == 0) {
        pszText = va_arg(copy, const char*);
    }
    va_end(copy);
    if (pszText != nullptr && std::strncmp(pszText, kMessage, sizeof kMessage - 1) == 0) {
        return;
    }
    static_cast<CReplayServer*>(cls)->m_pfnLog(nullptr, format, args);
}

bool CReplayServer::Listen(unsigned port, std::string& strError)
{
    m_nListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof addr;
    const int nReuse = 1;
    if (m_nListenFd < 0 || ::setsockopt(m_nListenFd, SOL_SOCKET, SO_REUSEADDR, &nReuse, sizeof nReuse) != 0 ||
        ::bind(m_nListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_nListenFd, 128) != 0 ||
        ::getsockname(m_nListenFd, reinterpret_cast<sockaddr*>(&addr), &nLength) != 0) {
        strError = port::ErrnoText(errno);
        return false;
    }
    m_nPort = ntohs(addr.sin_port);
    return true;
}

bool CReplayServer::Start(LogFunction pfnLog)
{
    m_pfnLog = pfnLog;
    std::size_t nHeadBytes = 0;
    for (const RecordedEntry& entry : m_vecEntries) {
        std::size_t nBytes = 64;
        for (const auto& [strName, strValue] : entry.vecHeaders) {
            nBytes += strName.size() + strValue.size() + 4;
        }
        nHeadBytes = std::max(nHeadBytes, nBytes);
    }
    const std::size_t nMemory = std::max(kMinConnectionMemory, 2 * nHeadBytes + 16 * 1024);
    // The date goes out as recorded, or not at all when none was.
    m_pDaemon = MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG |
                                     MHD_USE_SUPPRESS_DATE_NO_CLOCK,
                                 0, nullptr, nullptr, &CReplayServer::OnRequest, this, MHD_OPTION_EXTERNAL_LOGGER,
                                 &CReplayServer::OnLog, this, MHD_OPTION_URI_LOG_CALLBACK, &CReplayServer::OnUri, this,
                                 MHD_OPTION_NOTIFY_COMPLETED, &CReplayServer::OnCompleted, this,
                                 MHD_OPTION_LISTEN_SOCKET, m_nListenFd, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
                                 MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
                                 MHD_OPTION_CONNECTION_MEMORY_LIMIT, nMemory, MHD_OPTION_END);
    if (m_pDaemon == nullptr) {
        std::fprintf(stderr, "shd-proxy-standin: cannot serve on 127.0.0.1:%u\n", m_nPort);
        return false;
    }
    m_nListenFd = -1;  // the daemon closes it when it stops
    return true;
}

}  // namespace shdreplay
