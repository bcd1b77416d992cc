/*
 * Checks the scripted HTTP server that other tests rely on, using plain loopback sockets so that
 * the exact bytes in both directions can be compared. A test queues replies or sets a handler,
 * connects a client, sends a request and reads until the server closes the connection. The reply
 * text is judged on the client's side, and what the server recorded is read back from the server
 * object. The server answers on its own while the test thread goes on, so tests wait for a request
 * count before they rely on the recorded requests.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ScriptedHttpServer.h"

using namespace std::chrono_literals;
using shdtest::Reply;
using shdtest::ScriptedHttpServer;
using testing::ElementsAre;
using testing::Pair;

namespace {

// A bare client: the server is tested on the wire, not through the HTTP layer.
class RawClient {
public:
    // A failed connect does not throw; it only leaves Connected() false.
    explicit RawClient(std::uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bConnected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() { ::close(m_fd); }
    bool Connected() const { return m_bConnected; }
    bool WasReset() const { return m_bReset; }
    // MSG_NOSIGNAL makes a write to a connection the server has already closed fail with an error
    // instead of raising SIGPIPE, which would end the whole test program.
    void Send(const std::string& bytes) { ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Everything up to the server's close; nothing when the wait runs out.
    std::optional<std::string> ReadToClose(std::chrono::milliseconds limit)
    {
        std::string all;
        // Fixed once, before the loop, so a server that keeps sending a few bytes at a time cannot
        // stretch the wait beyond the limit.
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                // A timeout or an interrupted poll both return to the deadline check, which alone
                // decides when to give up.
                continue;
            }
            char buf[4096];
            ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n < 0) {
                // Bytes received before the reset are still returned, so a caller tells a reset
                // from an orderly close only through WasReset().
                m_bReset = errno == ECONNRESET;
            }
            if (n <= 0) {
                return all;
            }
            all.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int m_fd = -1;
    bool m_bConnected = false;
    bool m_bReset = false;
};

}  // namespace

TEST(ScriptedHttpServer, RecordsRequestAsSentAndRepliesInOrder)
{
    ScriptedHttpServer server;
    server.Enqueue(Reply::Http(404, {{"Result-Num", "3"}}, "body"));
    server.Enqueue(Reply::Raw("garbage"));

    RawClient first(server.Port());
    ASSERT_TRUE(first.Connected());
    // The odd spelling is deliberate input: the verb must be recorded as "Get", unchanged, while
    // the spaces around "Orvantel" must be trimmed from the header value.
    first.Send("Get /?cmd=GetRoomUserList&roomid=0 HTTP/1.1\r\nHost: x\r\nUser-Agent:  Orvantel \r\n\r\n");
    auto reply1 = first.ReadToClose(5s);
    ASSERT_TRUE(reply1.has_value());
    EXPECT_EQ(*reply1, "HTTP/1.1 404 Not Found\r\nResult-Num: 3\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");

    RawClient second(server.Port());
    second.Send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(second.ReadToClose(5s), std::optional<std::string>("garbage"));

    // With the queue used up, the default reply answers.
    RawClient third(server.Port());
    third.Send("GET /again HTTP/1.1\r\n\r\n");
    auto reply3 = third.ReadToClose(5s);
    ASSERT_TRUE(reply3.has_value());
    EXPECT_THAT(*reply3, testing::StartsWith("HTTP/1.1 200 OK\r\n"));

    ASSERT_TRUE(server.WaitForRequests(3, 5s));
    auto requests = server.Requests();
    EXPECT_EQ(requests[0].verb, "Get");
    EXPECT_EQ(requests[0].target, "/?cmd=GetRoomUserList&roomid=0");
    EXPECT_EQ(requests[0].version, "HTTP/1.1");
    EXPECT_THAT(requests[0].headers, ElementsAre(Pair("Host", "x"), Pair("User-Agent", "Orvantel")));
    // Header lookup ignores case, and an absent header gives an empty string.
    EXPECT_EQ(requests[0].Header("user-agent"), "Orvantel");
    EXPECT_EQ(requests[0].Header("Accept"), "");
    EXPECT_EQ(requests[1].version, "HTTP/1.0");
    EXPECT_EQ(requests[2].target, "/again");
}

TEST(ScriptedHttpServer, ResetAndEarlyCloseReachTheClient)
{
    ScriptedHttpServer server;
    server.SetHandler([](const shdtest::Request& r) {
        return r.target == "/reset" ? Reply().Send("HTTP/1.1 200").Reset() : Reply::Raw("x");
    });
    RawClient reset(server.Port());
    reset.Send("GET /reset HTTP/1.1\r\n\r\n");
    auto got = reset.ReadToClose(5s);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(reset.WasReset());

    server.SetCloseOnAccept(true);
    RawClient dropped(server.Port());
    dropped.Send("GET / HTTP/1.1\r\n\r\n");
    // An empty string means the connection ended without data; a wait that ran out would give
    // nullopt instead.
    EXPECT_EQ(dropped.ReadToClose(5s), std::optional<std::string>(""));
    // Only the /reset request counts; the connection dropped on accept leaves no record.
    EXPECT_EQ(server.RequestCount(), 1u);
}

// Silent and slow connections must not hold up the end of a test.
TEST(ScriptedHttpServer, DestructionEndsSilentAndDribblingConnectionsPromptly)
{
    auto server = std::make_unique<ScriptedHttpServer>();
    server->Enqueue(Reply().Send("HTTP/1.1 200 OK\r\n").Silence());
    server->Enqueue(Reply().Dribble(std::string(1000, 'x'), 1000ms));
    server->Enqueue(Reply().Delay(60s).Send("late"));
    RawClient silent(server->Port()), dribble(server->Port()), delayed(server->Port());
    silent.Send("GET /1 HTTP/1.1\r\n\r\n");
    // Waiting after each send fixes the order in which requests arrive, and so which queued reply
    // each connection gets.
    ASSERT_TRUE(server->WaitForRequests(1, 5s));
    dribble.Send("GET /2 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(server->WaitForRequests(2, 5s));
    delayed.Send("GET /3 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(server->WaitForRequests(3, 5s));
    // The silent connection stays open while the server lives.
    EXPECT_EQ(silent.ReadToClose(300ms), std::nullopt);

    auto start = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // would take 60 s or more otherwise
    // Empty because the 300 ms read above already consumed the status line and discarded it when
    // its wait ran out.
    EXPECT_EQ(silent.ReadToClose(5s), std::optional<std::string>(""));
    // "late" must never arrive: destruction cuts the 60 s delay short without sending what follows
    // it.
    EXPECT_EQ(delayed.ReadToClose(5s), std::optional<std::string>(""));
}

TEST(ScriptedHttpServer, RoomListHeadersCountsUins)
{
    // The count comes from the list: "1+2" holds two entries and gives "2", while the text "null"
    // gives "0". The quote in the nickname must pass through unescaped.
    auto headers = shdtest::RoomListHeaders("1+2", "a\"b");
    ASSERT_EQ(headers.size(), 9u);
    EXPECT_THAT(headers[0], Pair("Result-Num", "2"));
    EXPECT_THAT(headers[1], Pair("Result-Uin-List", "1+2"));
    EXPECT_THAT(headers[2], Pair("Result-Nick-List", "a\"b"));
    EXPECT_THAT(shdtest::RoomListHeaders("null", "null")[0], Pair("Result-Num", "0"));
    EXPECT_EQ(headers[8].first, "CurTime");
    EXPECT_THAT(headers[8].second, testing::MatchesRegex("[0-9]+"));
}
