#include "ReplayServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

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
    return strError == "ERROR_INTERNET_CONNECTION_ABORTED" || strError == "ERROR_INTERNET_CONNECTION_RESET" ||
           strError == "ERROR_HTTP_INVALID_SERVER_RESPONSE";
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

CReplayServer::CReplayServer(std::vector<RecordedEntry> vecEntries, bool bTiming)
    : m_vecEntries(std::move(vecEntries)), m_bTiming(bTiming)
{
}

CReplayServer::~CReplayServer()
{
    m_bStopping = true;
    if (m_pDaemon != nullptr) {
        // Held answers see the flag within a slice; then every connection
        // closes and the threads are joined.
        MHD_stop_daemon(m_pDaemon);
    }
}

std::string CReplayServer::Describe(const RecordedEntry& entry) const
{
    return "entry " + std::to_string(entry.nIndex) + " (" + Shown(entry.strMethod) + " " + Shown(entry.strTarget) + ")";
}

void CReplayServer::Build(const RecordedEntry& entry, CAnswer& answer, std::vector<std::string>& vecNotes) const
{
    answer.dWaitMs = entry.dWaitMs;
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
        strBytes.append(strName).append(": ").append(strValue).append("\r\n");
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
        Build(m_vecEntries[i], m_vecAnswers[i], vecNotes);
        m_mapQueues[{m_vecEntries[i].strMethod, m_vecEntries[i].strTarget}].vecAnswers.push_back(&m_vecAnswers[i]);
    }
}

const CReplayServer::CAnswer* CReplayServer::Next(const std::string& strMethod, const std::string& strTarget)
{
    const std::lock_guard<std::mutex> lock(m_mtx);
    const auto found = m_mapQueues.find({strMethod, strTarget});
    if (found == m_mapQueues.end()) {
        return nullptr;
    }
    CQueue& queue = found->second;
    const CAnswer* pAnswer = queue.vecAnswers[std::min(queue.nNext, queue.vecAnswers.size() - 1)];
    queue.nNext = std::min(queue.nNext + 1, queue.vecAnswers.size());
    return pAnswer;
}

bool CReplayServer::Hold(MHD_Connection* connection, double dMs) const
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const int fd = info != nullptr ? info->connect_fd : -1;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(static_cast<long long>(std::max(dMs, 0.0) * 1000.0));
    while (!m_bStopping) {
        int nSlice = kHoldSliceMs;
        if (dMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return true;
            }
            nSlice = static_cast<int>(std::min<long long>(left.count(), kHoldSliceMs));
        }
        // The request has been read whole: anything readable now is the
        // client's end (or a next request it should not send yet).
        pollfd pfd = {fd, POLLIN | POLLRDHUP, 0};
        if (fd >= 0 && ::poll(&pfd, 1, nSlice) > 0) {
            char c = 0;
            if ((pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ||
                ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
                return false;
            }
            // A pipelined request waits for this answer; go on holding.
            ::poll(nullptr, 0, nSlice);
        } else if (fd < 0) {
            ::poll(nullptr, 0, nSlice);
        }
    }
    return false;
}

MHD_Result CReplayServer::Answer(MHD_Connection* connection, CRequest& request, const char* pszMethod)
{
    const std::string strMethod = pszMethod;
    const CAnswer* pAnswer = Next(strMethod, request.strUri);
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
    switch (pAnswer->eKind) {
    case EKind::Silence:
        Hold(connection, -1);
        return MHD_NO;
    case EKind::Close:
        if (m_bTiming) {
            Hold(connection, pAnswer->dWaitMs);
        }
        return MHD_NO;
    case EKind::Respond:
        break;
    }
    if (!m_bTiming || Hold(connection, pAnswer->dWaitMs)) {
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

bool CReplayServer::Start(unsigned port, LogFunction pfnLog)
{
    m_pfnLog = pfnLog;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
                                 static_cast<uint16_t>(port), nullptr, nullptr, &CReplayServer::OnRequest, this,
                                 MHD_OPTION_EXTERNAL_LOGGER, &CReplayServer::OnLog, this, MHD_OPTION_URI_LOG_CALLBACK,
                                 &CReplayServer::OnUri, this, MHD_OPTION_NOTIFY_COMPLETED, &CReplayServer::OnCompleted,
                                 this, MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
                                 MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
                                 MHD_OPTION_CONNECTION_MEMORY_LIMIT, nMemory, MHD_OPTION_LISTEN_BACKLOG_SIZE, 128u,
                                 MHD_OPTION_END);
    if (m_pDaemon == nullptr) {
        std::fprintf(stderr, "shd-proxy-standin: cannot serve on 127.0.0.1:%u\n", port);
        return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(m_pDaemon, MHD_DAEMON_INFO_BIND_PORT);
    m_nPort = info != nullptr ? info->port : port;
    return true;
}

}  // namespace shdreplay
