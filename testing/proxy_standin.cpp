// Stand-in game proxy server: answers the room user list request of the
// harness on 127.0.0.1 with the nine result headers of one fixed room, so that
// the whole program can run without the real game proxy server.
//
//   shd-proxy-standin [--port N] [--uins "10001+10002"] [--nicks 'alice"bob']
//
// Prints "listening on 127.0.0.1:<port>" once it accepts connections and stops
// cleanly on SIGINT or SIGTERM.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedHttpServer.h"

namespace {

// A request head larger than this is no room user list request.
constexpr std::size_t kMaxRequestHead = 16 * 1024;
// A client that connects and then says nothing is dropped after this.
constexpr int kReceiveTimeoutSeconds = 10;

int g_stopPipe[2] = {-1, -1};

void OnStopSignal(int)
{
    const char byte = 1;
    // Nothing to do when the pipe is full: a stop is already pending.
    [[maybe_unused]] ssize_t n = ::write(g_stopPipe[1], &byte, 1);
}

struct Options {
    unsigned port = 0;
    std::optional<std::string> uins;
    std::optional<std::string> nicks;
};

void PrintUsage()
{
    std::fprintf(stderr,
                 "usage: shd-proxy-standin [--port N] [--uins \"10001+10002\"] [--nicks 'alice\"bob']\n"
                 "  --port   port on 127.0.0.1 to listen on (default: a free one)\n"
                 "  --uins   user identifiers separated by '+', or null for an empty room\n"
                 "  --nicks  nicknames (UTF-8) separated by '\"'\n");
}

bool ParsePort(const std::string& text, unsigned& port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (value > 65535) {
        return false;
    }
    port = static_cast<unsigned>(value);
    return true;
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            return false;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "shd-proxy-standin: %s needs a value\n", arg.c_str());
            return false;
        }
        const std::string value = argv[++i];
        if (arg == "--port") {
            if (!ParsePort(value, options.port)) {
                std::fprintf(stderr, "shd-proxy-standin: bad port '%s'\n", value.c_str());
                return false;
            }
        } else if (arg == "--uins") {
            options.uins = value;
        } else if (arg == "--nicks") {
            options.nicks = value;
        } else {
            std::fprintf(stderr, "shd-proxy-standin: unknown option %s\n", arg.c_str());
            return false;
        }
    }
    return true;
}

// Header values are sent as they stand; a line break inside one would end the
// header block early and let the next text pass as headers of its own.
bool IsSafeHeaderValue(const std::string& value)
{
    return value.find_first_of("\r\n") == std::string::npos;
}

std::string Bytes(const shdtest::Reply& reply)
{
    std::string bytes;
    for (const shdtest::Reply::Step& step : reply.Steps()) {
        bytes += step.bytes;
    }
    return bytes;
}

// True when the target asks for the room user list: path "/" and the query
// parameter cmd=GetRoomUserList (the remaining parameters name the room).
bool IsRoomUserListTarget(const std::string& target)
{
    const std::string prefix = "/?";
    if (target.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    std::size_t pos = prefix.size();
    while (pos <= target.size()) {
        std::size_t end = target.find('&', pos);
        if (end == std::string::npos) {
            end = target.size();
        }
        if (target.compare(pos, end - pos, "cmd=GetRoomUserList") == 0) {
            return true;
        }
        pos = end + 1;
    }
    return false;
}

class CStandinServer {
public:
    explicit CStandinServer(shdtest::Headers roomHeaders) : m_roomHeaders(std::move(roomHeaders))
    {
        m_roomHeaders.emplace_back("Connection", "close");
    }

    ~CStandinServer()
    {
        if (m_nListenSocket >= 0) {
            ::close(m_nListenSocket);
        }
    }

    bool Listen(unsigned port)
    {
        m_nListenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_nListenSocket < 0) {
            std::perror("shd-proxy-standin: socket");
            return false;
        }
        const int on = 1;
        ::setsockopt(m_nListenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_nListenSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::fprintf(stderr, "shd-proxy-standin: cannot bind 127.0.0.1:%u: %s\n", port, std::strerror(errno));
            return false;
        }
        if (::listen(m_nListenSocket, 64) != 0) {
            std::perror("shd-proxy-standin: listen");
            return false;
        }
        socklen_t len = sizeof addr;
        ::getsockname(m_nListenSocket, reinterpret_cast<sockaddr*>(&addr), &len);
        m_nPort = ntohs(addr.sin_port);
        return true;
    }

    unsigned Port() const { return m_nPort; }

    // Accepts until a stop byte arrives on stopFd; then waits for the
    // connections in progress, which end at once.
    void Serve(int stopFd)
    {
        for (;;) {
            pollfd fds[2] = {{m_nListenSocket, POLLIN, 0}, {stopFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                std::perror("shd-proxy-standin: poll");
                break;
            }
            if (fds[1].revents != 0) {
                break;
            }
            if ((fds[0].revents & POLLIN) == 0) {
                continue;
            }
            const int client = ::accept4(m_nListenSocket, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            m_vecWorkers.emplace_back([this, client, stopFd] { HandleConnection(client, stopFd); });
        }
        ::close(m_nListenSocket);
        m_nListenSocket = -1;
        for (std::thread& worker : m_vecWorkers) {
            worker.join();
        }
    }

private:
    void HandleConnection(int client, int stopFd)
    {
        std::string head;
        char buffer[2048];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() <= kMaxRequestHead) {
            // The stop byte is never read, so every connection sees it and a
            // silent client cannot hold the stop up.
            pollfd fds[2] = {{client, POLLIN, 0}, {stopFd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, kReceiveTimeoutSeconds * 1000);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0 || fds[1].revents != 0) {
                ::close(client);
                return;
            }
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(client);
                return;
            }
            head.append(buffer, static_cast<std::size_t>(n));
        }

        std::string reply;
        if (head.size() > kMaxRequestHead && head.find("\r\n\r\n") == std::string::npos) {
            reply = Bytes(shdtest::Reply::Http(431, {{"Connection", "close"}}));
        } else {
            reply = Answer(head.substr(0, head.find("\r\n")));
        }
        SendAll(client, reply);
        ::shutdown(client, SHUT_WR);
        ::close(client);
    }

    std::string Answer(const std::string& requestLine)
    {
        const std::size_t verbEnd = requestLine.find(' ');
        const std::size_t targetEnd = verbEnd == std::string::npos ? verbEnd : requestLine.find(' ', verbEnd + 1);
        if (verbEnd == std::string::npos || targetEnd == std::string::npos) {
            return Bytes(shdtest::Reply::Http(400, {{"Connection", "close"}}));
        }
        const std::string verb = requestLine.substr(0, verbEnd);
        const std::string target = requestLine.substr(verbEnd + 1, targetEnd - verbEnd - 1);
        // The game proxy server knows one verb, spelt as its clients send it.
        if (verb != "Get") {
            return Bytes(shdtest::Reply::Http(405, {{"Allow", "Get"}, {"Connection", "close"}}));
        }
        if (!IsRoomUserListTarget(target)) {
            return Bytes(shdtest::Reply::Http(404, {{"Connection", "close"}}));
        }
        return Bytes(shdtest::Reply::Http(200, m_roomHeaders));
    }

    static void SendAll(int client, const std::string& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    shdtest::Headers m_roomHeaders;
    int m_nListenSocket = -1;
    unsigned m_nPort = 0;
    std::vector<std::thread> m_vecWorkers;
};

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        PrintUsage();
        return 2;
    }
    if ((options.uins && !IsSafeHeaderValue(*options.uins)) || (options.nicks && !IsSafeHeaderValue(*options.nicks))) {
        std::fprintf(stderr, "shd-proxy-standin: --uins and --nicks must not hold line breaks\n");
        return 2;
    }

    shdtest::Headers headers;
    if (options.uins && options.nicks) {
        headers = shdtest::RoomListHeaders(*options.uins, *options.nicks);
    } else if (options.uins) {
        headers = shdtest::RoomListHeaders(*options.uins);
    } else if (options.nicks) {
        headers = shdtest::RoomListHeaders("10001+10002+10003", *options.nicks);
    } else {
        headers = shdtest::RoomListHeaders();
    }

    if (::pipe2(g_stopPipe, O_CLOEXEC) != 0) {
        std::perror("shd-proxy-standin: pipe");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    CStandinServer server(std::move(headers));
    if (!server.Listen(options.port)) {
        return 1;
    }
    std::printf("listening on 127.0.0.1:%u\n", server.Port());
    std::fflush(stdout);

    server.Serve(g_stopPipe[0]);
    return 0;
}
