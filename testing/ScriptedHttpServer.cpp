/*
 * Runs a small HTTP server on the loopback interface that plays back scripted answers, byte by
 * byte if asked, so that tests decide exactly what a client receives and when. One thread accepts
 * connections and starts a thread for each, which reads a single request head, picks a reply, runs
 * its steps and closes. The threads and the public calls share their state in Impl under one
 * mutex, except for the port, which is fixed before the accept thread starts. A condition variable
 * wakes timed waits and closing the wake pair wakes polls, so destruction need not sit out a
 * scripted delay.
 */
#include "ScriptedHttpServer.h"

#include "RoomListHeaders.h"
#include "SocketCompat.h"
#include "port/annotated_mutex.h"
#include "port/ascii.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace shdtest {

namespace {

// A request head larger than this is not a request any test sends; the
// connection is dropped instead of buffering without end.
constexpr std::size_t kMaxRequestHead = 64 * 1024;

// A status not listed still gets a phrase, so the status line keeps its three parts: 418 gives
// "HTTP/1.1 418 Status".
const char* ReasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

bool HasHeader(const Headers& headers, const std::string& name)
{
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return port::EqualsNoCaseAscii(h.first, name); });
}

// Parses "VERB SP target SP version" and the header lines after it.
bool ParseRequestHead(const std::string& head, Request& out)
{
    std::size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    std::size_t sp1 = line.find(' ');
    if (sp1 == std::string::npos) {
        return false;
    }
    std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) {
        return false;
    }
    // For "Get /a HTTP/1.1" the spaces are at 3 and 6, which gives "Get", "/a" (two characters
    // from 4) and "HTTP/1.1". The verb keeps its case, so a test can check what the client really
    // sent.
    out.verb = line.substr(0, sp1);
    out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    out.version = line.substr(sp2 + 1);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) {
            end = head.size();
        }
        std::string field = head.substr(pos, end - pos);
        // For a last line without a line break this steps past the end of the head, which ends the
        // loop.
        pos = end + 2;
        if (field.empty()) {
            break;
        }
        std::size_t colon = field.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        out.headers.emplace_back(port::Trim(field.substr(0, colon), " \t"), port::Trim(field.substr(colon + 1), " \t"));
    }
    return true;
}

}  // namespace

// Like the other step builders, it appends to the script and returns the same reply, so calls can
// be chained; nothing is sent until a connection's thread runs the steps in order.
Reply& Reply::Send(std::string bytes)
{
    m_steps.push_back({Step::kSend, std::move(bytes), std::chrono::milliseconds(0)});
    return *this;
}

Reply& Reply::Dribble(std::string bytes, std::chrono::milliseconds perByte)
{
    m_steps.push_back({Step::kDribble, std::move(bytes), perByte});
    return *this;
}

Reply& Reply::Delay(std::chrono::milliseconds d)
{
    m_steps.push_back({Step::kDelay, std::string(), d});
    return *this;
}

Reply& Reply::Reset()
{
    m_steps.push_back({Step::kReset, std::string(), std::chrono::milliseconds(0)});
    return *this;
}

Reply& Reply::Silence()
{
    m_steps.push_back({Step::kSilence, std::string(), std::chrono::milliseconds(0)});
    return *this;
}

// Builds a complete answer as one send step. The two framing headers are added only when the
// caller gave none of that name in any letter case; with no headers and body "abc" the head gets
// "Content-Length: 3" and "Connection: close".
Reply Reply::Http(int status, const Headers& headers, const std::string& body)
{
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
    for (const auto& h : headers) {
        head += h.first + ": " + h.second + "\r\n";
    }
    // A test that states its own framing (a body that never ends, say) keeps it.
    if (!HasHeader(headers, "Content-Length")) {
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    if (!HasHeader(headers, "Connection")) {
        head += "Connection: close\r\n";
    }
    head += "\r\n";
    Reply reply;
    reply.Send(head + body);
    return reply;
}

Reply Reply::Raw(std::string bytes)
{
    Reply reply;
    reply.Send(std::move(bytes));
    return reply;
}

// Returns the first match, ignoring case. An absent header and one with an empty value both give
// an empty string; look in headers to tell them apart.
std::string Request::Header(const std::string& name) const
{
    for (const auto& h : headers) {
        if (port::EqualsNoCaseAscii(h.first, name)) {
            return h.second;
        }
    }
    return "";
}

struct ScriptedHttpServer::Impl {
    struct Connection {
        int fd = -1;  // guarded by Impl::mutex; -1 once closed
        std::thread thread;
        bool done = false;  // guarded by Impl::mutex
    };

    CUniqueSocket listenFd;
    // Closing the write end wakes every poll on the read end at once.
    CUniqueSocket wakeRead;
    CUniqueSocket wakeWrite;
    // Written once before the accept thread starts and not changed afterwards, which is why it is
    // read without the mutex.
    std::uint16_t port = 0;
    std::thread acceptThread;

    mutable port::CMutex mutex;
    mutable std::condition_variable cv;  // stop, new requests
    bool stopping SHD_GUARDED_BY(mutex) = false;
    // A list, because each serving thread keeps a pointer to its element while others are added
    // and erased around it.
    std::list<Connection> connections SHD_GUARDED_BY(mutex);
    // Replies for one request each, used up front to back before the handler or the default reply
    // is considered.
    std::deque<Reply> queued SHD_GUARDED_BY(mutex);
    std::function<Reply(const Request&)> handler SHD_GUARDED_BY(mutex);
    Reply defaultReply SHD_GUARDED_BY(mutex) = Reply::Http(200, {});
    bool closeOnAccept SHD_GUARDED_BY(mutex) = false;
    std::vector<Request> requests SHD_GUARDED_BY(mutex);
    // Counts parsed requests even while keepRequests is off, so waiting for a number of requests
    // works without storing them.
    std::size_t requestCount SHD_GUARDED_BY(mutex) = 0;
    bool keepRequests SHD_GUARDED_BY(mutex) = true;

    void AcceptLoop();
    void Serve(Connection* conn);
    bool ReadRequest(int fd, Request& request);
    bool RunSteps(int fd, const Reply& reply);
    bool SendAll(int fd, const char* data, std::size_t size);
    // Waits d unless the server stops first; false when it stopped.
    bool Pause(std::chrono::milliseconds d);
    void WaitSilently(int fd);
    void CloseConnection(Connection* conn, bool reset);
    void ReapFinished() SHD_REQUIRES(mutex);
};

ScriptedHttpServer::ScriptedHttpServer() : m_impl(std::make_unique<Impl>())
{
    Impl& s = *m_impl;
    // A throw below leaves the descriptors to their owners in m_impl.
    if (!MakeWakePair(s.wakeRead, s.wakeWrite)) {
        throw std::runtime_error("ScriptedHttpServer: pipe failed");
    }

    s.listenFd.Reset(OpenSocket());
    if (!s.listenFd.Valid()) {
        throw std::runtime_error("ScriptedHttpServer: socket failed");
    }
    int one = 1;
    ::setsockopt(s.listenFd.Get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(s.listenFd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s.listenFd.Get(), 128) != 0) {
        throw std::runtime_error("ScriptedHttpServer: bind/listen on 127.0.0.1 failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(s.listenFd.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
    s.port = ntohs(addr.sin_port);
    // The thread starts last: a throw above destroys Impl without a running thread, whose
    // std::thread would otherwise end the process when destroyed unjoined.
    s.acceptThread = std::thread([&s] { s.AcceptLoop(); });
}

// The order matters: set the stop flag, wake every kind of wait, join the accept thread so that
// the list stops changing, then join the serving threads. The mutex is released before the joins
// because those threads need it to finish.
ScriptedHttpServer::~ScriptedHttpServer()
{
    Impl& s = *m_impl;
    {
        port::CMutexLock lock(s.mutex);
        s.stopping = true;
        // Wakes blocked sends and receives; the serving threads close the
        // descriptors themselves.
        for (auto& c : s.connections) {
            if (c.fd >= 0) {
                ::shutdown(c.fd, kShutBoth);
            }
        }
    }
    // Ends the timed waits in Pause; the next line ends the polls in AcceptLoop and WaitSilently.
    s.cv.notify_all();
    s.wakeWrite.Reset();
    if (s.acceptThread.joinable()) {
        s.acceptThread.join();
    }
    // No new connection can appear now: the accept thread has ended. The
    // list is read without the lock, since the serving threads take it
    // themselves on their way out.
    std::list<Impl::Connection>* pConnections = nullptr;
    {
        port::CMutexLock lock(s.mutex);
        pConnections = &s.connections;
    }
    for (auto& c : *pConnections) {
        if (c.thread.joinable()) {
            c.thread.join();
        }
    }
}

void ScriptedHttpServer::Impl::AcceptLoop()
{
    for (;;) {
        pollfd fds[2] = {PollFd(listenFd.Get()), PollFd(wakeRead.Get())};
        int rc = PollSockets(fds, 2);
        if (rc < 0) {
            if (Interrupted()) {
                continue;
            }
            return;
        }
        // Any event counts, since the closed write end may show up as a hang-up and not as
        // readable data.
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        int fd = AcceptSocket(listenFd.Get());
        if (fd < 0) {
            continue;
        }

        port::CMutexLock lock(mutex);
        // The destructor may have walked the list between the accept and this lock. A connection
        // added now would miss its shutdown, and the join could then wait on a client that sends
        // nothing.
        if (stopping) {
            CloseSocket(fd);
            return;
        }
        ReapFinished();
        // The client sees its connection close without an answer; no request is read or counted.
        if (closeOnAccept) {
            CloseSocket(fd);
            continue;
        }
        connections.emplace_back();
        Connection* conn = &connections.back();
        // Set before the thread starts, since Serve takes its descriptor from here.
        conn->fd = fd;
        conn->thread = std::thread([this, conn] { Serve(conn); });
    }
}

// Long runs (the benchmark, the soak tests) would otherwise keep one finished
// thread object per connection ever served.
void ScriptedHttpServer::Impl::ReapFinished()
{
    for (auto it = connections.begin(); it != connections.end();) {
        if (it->done) {
            if (it->thread.joinable()) {
                // Joining under the mutex cannot deadlock: done is set in the thread's last locked
                // section, so whoever sees it true knows that the thread needs the mutex no more.
                it->thread.join();
            }
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
}

// Handles one request per connection. If the head cannot be read or parsed, the connection closes
// without a reply and the request is not counted.
void ScriptedHttpServer::Impl::Serve(Connection* conn)
{
    int fd;
    {
        // Only this thread closes the descriptor, so the copy stays valid.
        port::CMutexLock lock(mutex);
        fd = conn->fd;
    }
    Request request;
    bool reset = false;
    if (ReadRequest(fd, request)) {
        Reply reply;
        std::function<Reply(const Request&)> handlerCopy;
        bool fromQueue = false;
        {
            port::CMutexLock lock(mutex);
            // Counted before the reply goes out, so a client that has its answer can rely on the
            // request being in the count.
            ++requestCount;
            if (keepRequests) {
                requests.push_back(request);
            }
            if (!queued.empty()) {
                reply = std::move(queued.front());
                queued.pop_front();
                fromQueue = true;
            } else if (handler) {
                // Copied so that it runs outside the mutex: a handler may block or call the
                // server's own methods without stalling other connections. Handlers can therefore
                // run on several threads at once.
                handlerCopy = handler;
            } else {
                reply = defaultReply;
            }
        }
        cv.notify_all();
        if (!fromQueue && handlerCopy) {
            reply = handlerCopy(request);
        }
        reset = RunSteps(fd, reply);
    }
    // Takes the mutex itself, so it must come before the lock below. Marking the connection done
    // comes last, because after that the accept thread may join this thread and erase conn.
    CloseConnection(conn, reset);
    port::CMutexLock lock(mutex);
    conn->done = true;
}

bool ScriptedHttpServer::Impl::ReadRequest(int fd, Request& request)
{
    std::string head;
    char buf[4096];
    for (;;) {
        // Searches all that has arrived, so a blank line split between two receives is still
        // found.
        std::size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
            // The two extra characters keep the line break of the last header line. Bytes after
            // the blank line, such as a request body, are ignored.
            return ParseRequestHead(head.substr(0, end + 2), request);
        }
        if (head.size() > kMaxRequestHead) {
            return false;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && Interrupted()) {
            continue;
        }
        // Zero means that the client closed or the destructor shut the socket down before the head
        // was complete.
        if (n <= 0) {
            return false;
        }
        head.append(buf, static_cast<std::size_t>(n));
    }
}

// Returns true when the connection is to end with a reset.
bool ScriptedHttpServer::Impl::RunSteps(int fd, const Reply& reply)
{
    for (const Reply::Step& step : reply.Steps()) {
        switch (step.kind) {
        case Reply::Step::kSend:
            if (!SendAll(fd, step.bytes.data(), step.bytes.size())) {
                return false;
            }
            break;
        case Reply::Step::kDribble:
            for (std::size_t i = 0; i < step.bytes.size(); ++i) {
                // Pauses lie between bytes, not before the first: 5 bytes at 10 ms each take 4
                // pauses, about 40 ms.
                if (i > 0 && !Pause(step.ms)) {
                    return false;
                }
                if (!SendAll(fd, &step.bytes[i], 1)) {
                    return false;
                }
            }
            break;
        case Reply::Step::kDelay:
            if (!Pause(step.ms)) {
                return false;
            }
            break;
        case Reply::Step::kReset:
            // Steps after a reset are not run, nor are those after a silence.
            return true;
        case Reply::Step::kSilence:
            WaitSilently(fd);
            return false;
        }
    }
    return false;
}

bool ScriptedHttpServer::Impl::SendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        // A send may take only part of the data: if 4 of 10 bytes go out, the next round starts at
        // the fifth with 6 left.
        long long n = SendBytes(fd, data, size);
        if (n < 0 && Interrupted()) {
            continue;
        }
        if (n <= 0) {
            return false;  // peer gone, or the server is stopping
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ScriptedHttpServer::Impl::Pause(std::chrono::milliseconds d)
{
    // A fixed deadline, because each new request also notifies the condition variable; restarting
    // the full wait after such a wake-up would stretch the pause.
    const auto deadline = std::chrono::steady_clock::now() + d;
    port::CMutexLock lock(mutex);
    while (!stopping && lock.WaitUntil(cv, deadline) == std::cv_status::no_timeout) {
    }
    return !stopping;
}

// Keeps the connection open without sending until the client goes away or the server stops.
// Reading along is what makes an orderly close by the client noticeable.
void ScriptedHttpServer::Impl::WaitSilently(int fd)
{
    char buf[4096];
    for (;;) {
        pollfd fds[2] = {PollFd(fd), PollFd(wakeRead.Get())};
        int rc = PollSockets(fds, 2);
        if (rc < 0) {
            if (Interrupted()) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            return;
        }
        if (fds[0].revents & POLLIN) {
            // Whatever the client sends more is read and dropped; a read of 0
            // means it closed.
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && !Interrupted())) {
                return;
            }
        }
    }
}

void ScriptedHttpServer::Impl::CloseConnection(Connection* conn, bool reset)
{
    port::CMutexLock lock(mutex);
    if (conn->fd < 0) {
        return;
    }
    if (reset) {
        // Lingering switched on with a time of zero makes the close drop unsent data and send a
        // reset instead of an orderly end.
        linger lg{1, 0};
        ::setsockopt(conn->fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
    }
    CloseSocket(conn->fd);
    // Cleared under the same lock as the close, so the destructor cannot shut down a descriptor
    // number that the system has since given to another socket.
    conn->fd = -1;
}

std::uint16_t ScriptedHttpServer::Port() const
{
    return m_impl->port;
}

std::string ScriptedHttpServer::Address() const
{
    return "127.0.0.1:" + std::to_string(m_impl->port);
}

std::string ScriptedHttpServer::Url(const std::string& target) const
{
    return "http://" + Address() + target;
}

void ScriptedHttpServer::Enqueue(Reply reply)
{
    port::CMutexLock lock(m_impl->mutex);
    m_impl->queued.push_back(std::move(reply));
}

// Consulted only when no queued reply is left. An empty function brings the default reply back; a
// request that already copied the old handler still finishes with it.
void ScriptedHttpServer::SetHandler(std::function<Reply(const Request&)> handler)
{
    port::CMutexLock lock(m_impl->mutex);
    m_impl->handler = std::move(handler);
}

void ScriptedHttpServer::SetDefault(Reply reply)
{
    port::CMutexLock lock(m_impl->mutex);
    m_impl->defaultReply = std::move(reply);
}

void ScriptedHttpServer::SetCloseOnAccept(bool close)
{
    port::CMutexLock lock(m_impl->mutex);
    m_impl->closeOnAccept = close;
}

std::vector<Request> ScriptedHttpServer::Requests() const
{
    port::CMutexLock lock(m_impl->mutex);
    return m_impl->requests;
}

std::size_t ScriptedHttpServer::RequestCount() const
{
    port::CMutexLock lock(m_impl->mutex);
    return m_impl->requestCount;
}

// Turning it off keeps what was recorded so far and stops the list from growing.
void ScriptedHttpServer::KeepRequests(bool keep)
{
    port::CMutexLock lock(m_impl->mutex);
    m_impl->keepRequests = keep;
}

// True once at least n requests have been counted since the server started, not since the call.
// The count is checked again after a time-out, so a request that arrives just at the deadline
// still counts.
bool ScriptedHttpServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    port::CMutexLock lock(m_impl->mutex);
    while (m_impl->requestCount < n && lock.WaitUntil(m_impl->cv, deadline) == std::cv_status::no_timeout) {
    }
    return m_impl->requestCount >= n;
}

// Binds a loopback port that the system picks but never listens on it, so connections to it are
// refused. Holding the socket keeps the port from being handed to another program meanwhile.
RefusingPort::RefusingPort()
{
    m_fd.Reset(OpenSocket());
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // Without a bound socket there is no port to be refused on: Port() says 0.
    if (bind(m_fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(m_fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        m_port = 0;
        return;
    }
    m_port = ntohs(addr.sin_port);
}

Headers RoomListHeaders(const std::string& uins, const std::string& nicks)
{
    return shdroom::BuildRoomListHeaders(uins, nicks);
}

}  // namespace shdtest
