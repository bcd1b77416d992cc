// The Linux HTTP half on its own socket: the request bytes it writes, and the
// ways a socket can misbehave under it (an interrupted call, a short send, a
// refused or reset connection, a name with several addresses), with every
// descriptor closed however the exchange ends.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ScriptedHttpServer.h"
#include "TestSupport.h"
#include "port/http_hooks.h"
#include "port/internet_handle.h"
#include "port/sync.h"
#include "port/thread.h"
#include "port/unique_fd.h"
#include "port/wininet.h"

using namespace std::chrono_literals;
using shdtest::Reply;
using shdtest::ScriptedHttpServer;

namespace {

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// A server of one connection that keeps the request's bytes exactly as they
// came (the scripted server keeps them parsed), then sends its answer.
class CRawListener {
public:
    explicit CRawListener(std::string answer) : m_strAnswer(std::move(answer))
    {
        m_fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd.Get(), 4) != 0 ||
            ::getsockname(m_fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "no listening socket: " << std::strerror(errno);
            return;
        }
        m_uPort = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CRawListener()
    {
        // A request that never came must not keep the thread in accept.
        ::shutdown(m_fd.Get(), SHUT_RDWR);
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    CRawListener(const CRawListener&) = delete;
    CRawListener& operator=(const CRawListener&) = delete;

    unsigned Port() const { return m_uPort; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_uPort); }
    // The bytes of the request, once its head and body are in. Asked after
    // the client's call has returned, when any connection it made has been
    // accepted: a call that never connected must fail the test, not leave
    // the thread in accept.
    std::string Bytes()
    {
        ::shutdown(m_fd.Get(), SHUT_RDWR);
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_strBytes;
    }
    // Bytes the server takes per read, and how long it rests between reads:
    // a slow reader fills the client's send buffer.
    void ReadSlowly(std::size_t chunk) { m_cbChunk = chunk; }
    // Answers each byte of the answer a few milliseconds apart.
    void AnswerSlowly() { m_bSlowAnswer = true; }

private:
    void Serve()
    {
        const port::CUniqueFd conn(::accept4(m_fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn.Valid()) {
            return;
        }
        std::vector<char> buffer(m_cbChunk);
        std::size_t cbWanted = std::string::npos;
        while (m_strBytes.size() < cbWanted) {
            const ssize_t n = ::recv(conn.Get(), buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                return;
            }
            m_strBytes.append(buffer.data(), static_cast<std::size_t>(n));
            const std::size_t end = m_strBytes.find("\r\n\r\n");
            if (cbWanted == std::string::npos && end != std::string::npos) {
                cbWanted = end + 4;
                const std::size_t at = m_strBytes.find("\r\nContent-Length: ");
                if (at != std::string::npos && at < end) {
                    cbWanted += std::stoul(m_strBytes.substr(at + 18));
                }
            }
            if (m_cbChunk < 65536) {
                std::this_thread::sleep_for(1ms);  // the slow reader's pace, not a wait for an event
            }
        }
        for (std::size_t i = 0; i < m_strAnswer.size(); i += m_bSlowAnswer ? 1 : m_strAnswer.size()) {
            if (m_bSlowAnswer) {
                std::this_thread::sleep_for(3ms);  // the dribble's pace, not a wait for an event
            }
            (void)::send(conn.Get(), m_strAnswer.data() + i, m_bSlowAnswer ? 1 : m_strAnswer.size(), MSG_NOSIGNAL);
        }
    }

    port::CUniqueFd m_fd;
    unsigned m_uPort = 0;
    std::string m_strAnswer;
    std::string m_strBytes;
    std::size_t m_cbChunk = 65536;
    bool m_bSlowAnswer = false;
    std::thread m_thread;
};

// One request through the layer's calls, the way its callers make them.
struct CSend {
    CInternetHandle session;
    CInternetHandle connect;
    CInternetHandle request;
    BOOL bSent = FALSE;
    DWORD dwError = 0;

    CSend(const std::wstring& host, INTERNET_PORT port, const wchar_t* verb, const wchar_t* target,
          const wchar_t* version = nullptr, const wchar_t* agent = L"Orvantel", const std::wstring& headers = L"",
          const std::string& body = "")
    {
        session.Reset(InternetOpenW(agent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
        connect.Reset(
            InternetConnectW(session.Get(), host.c_str(), port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
        request.Reset(HttpOpenRequestW(connect.Get(), verb, target, version, nullptr, nullptr, 0, 0));
        if (!request) {
            dwError = GetLastError();
            return;
        }
        bSent = HttpSendRequestW(request.Get(), headers.empty() ? nullptr : headers.c_str(),
                                 static_cast<DWORD>(headers.size()),
                                 body.empty() ? nullptr : const_cast<char*>(body.data()),
                                 static_cast<DWORD>(body.size()));
        dwError = bSent ? 0 : GetLastError();
    }
};

// Descriptors open in this process now.
std::size_t OpenDescriptors()
{
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(dir);
    }
    return count - 1;  // the directory's own
}

class HttpSocket : public testing::Test {
protected:
    // The machine's proxy settings must not decide where a request goes.
    void SetUp() override
    {
        for (const char* name : kProxyVariables) {
            shdtest::SetEnv(name, "");
        }
        port::SetHttpSettings({5000, 10000});
    }
    void TearDown() override
    {
        port::SetHttpSettings({});
        port::testhooks::SetResolver(nullptr);
    }
    static constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"};
    shdtest::CScopedEnv m_env{{std::begin(kProxyVariables), std::end(kProxyVariables)}};
};

}  // namespace

// ---------------------------------------------------------------- the request

struct RequestCase {
    const char* name;
    bool bViaProxy;
    unsigned uOriginPort;  // of origin.test, through the proxy
    const wchar_t* verb;
    const wchar_t* target;
    const wchar_t* version;
    const wchar_t* agent;
    std::wstring headers;
    std::string body;
    // The bytes expected, with "{host}" for the server's host:port.
    std::string expected;
};

// The bytes are those the layer sent when libcurl wrote its requests: the
// servers behind it have seen nothing else.
TEST_F(HttpSocket, RequestBytesAreTheOnesTheServersAlwaysGot)
{
    const RequestCase cases[] = {
        {"the downloader's request", false, 0, L"Get", L"/?cmd=GetRoomUserList&roomid=0", nullptr, L"Orvantel", L"", "",
         "Get /?cmd=GetRoomUserList&roomid=0 HTTP/1.1\r\nHost: {host}\r\nUser-Agent: Orvantel\r\n\r\n"},
        {"through a proxy", true, 8080, L"Get", L"/x?y=1", nullptr, L"Orvantel", L"", "",
         "Get http://origin.test:8080/x?y=1 HTTP/1.1\r\nHost: origin.test:8080\r\nUser-Agent: Orvantel\r\n\r\n"},
        {"through a proxy to port 80", true, 80, L"Get", L"/", nullptr, L"Orvantel", L"X-Empty:\r\nX-Full: f", "",
         "Get http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\nUser-Agent: Orvantel\r\nX-Full: f\r\n\r\n"},
        {"HTTP/1.0 without an agent", false, 0, L"HEAD", L"/h", L"HTTP/1.0", L"", L"", "",
         "HEAD /h HTTP/1.0\r\nHost: {host}\r\n\r\n"},
        {"headers of the caller's and a body", false, 0, L"POST", L"/p", nullptr, L"A b",
         L"X-One: 1\r\n  Accept: text/plain  \r\n\r\nX-Two:\t2", "k=v&w",
         "POST /p HTTP/1.1\r\nHost: {host}\r\nUser-Agent: A b\r\nX-One: 1\r\nAccept: text/plain\r\nX-Two:\t2\r\n"
         "Content-Length: 5\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\nk=v&w"},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRawListener listener(kOk);
        std::string expected = c.expected;
        if (c.bViaProxy) {
            setenv("http_proxy", ("http://" + listener.Address()).c_str(), 1);
        } else {
            unsetenv("http_proxy");
            expected.replace(expected.find("{host}"), 6, listener.Address());
        }
        const std::wstring host = c.bViaProxy ? L"origin.test" : L"127.0.0.1";
        const auto port = static_cast<INTERNET_PORT>(c.bViaProxy ? c.uOriginPort : listener.Port());
        const CSend send(host, port, c.verb, c.target, c.version, c.agent, c.headers, c.body);
        EXPECT_TRUE(send.bSent) << send.dwError;
        EXPECT_EQ(listener.Bytes(), expected);
    }
}

// A body far larger than the socket's send buffer, read slowly: every short
// send goes on from where it stopped, and the server gets every byte in order.
TEST_F(HttpSocket, ABodyLargerThanTheSendBufferArrivesWhole)
{
    std::string body(4 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    }
    CRawListener listener(kOk);
    listener.ReadSlowly(16384);
    const CSend send(L"127.0.0.1", static_cast<INTERNET_PORT>(listener.Port()), L"POST", L"/big", nullptr, L"Orvantel",
                     L"Content-Type: application/octet-stream", body);
    EXPECT_TRUE(send.bSent) << send.dwError;
    const std::string bytes = listener.Bytes();
    const std::size_t end = bytes.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(bytes.compare(end + 4, std::string::npos, body) == 0) << "the body arrived cut or out of order";
}

// ---------------------------------------------------------------- the connection

// 127.0.0.x in network byte order: the scripted server listens on 127.0.0.1
// alone, so every other one of these refuses its port.
std::uint32_t Loopback(unsigned x)
{
    return htonl(0x7F000000U | x);
}

// A name with several addresses: a refused connection goes on to the next
// address, and only when every one refused is the connection refused.
TEST_F(HttpSocket, ARefusedAddressGivesWayToTheNextOne)
{
    struct Case {
        const char* name;
        std::vector<std::uint32_t> addresses;
        DWORD dwError;
    };
    const Case cases[] = {
        {"the last of three answers", {Loopback(2), Loopback(3), Loopback(1)}, 0},
        {"the first answers", {Loopback(1), Loopback(2)}, 0},
        {"none answers", {Loopback(2), Loopback(3)}, ERROR_INTERNET_CANNOT_CONNECT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        port::testhooks::SetResolver([&c](const std::string&) { return port::IPv4Addresses(c.addresses); });
        const CSend send(L"several.test", static_cast<INTERNET_PORT>(server.Port()), L"Get", L"/");
        EXPECT_EQ(send.dwError, c.dwError);
        EXPECT_EQ(server.RequestCount(), c.dwError == 0 ? 1u : 0u);
    }
}

// A connection reset as soon as it was made, before the request could be
// read: the exchange was cut, whichever call of the client's saw the reset
// (the connect's own result, on a slow or instrumented run, or the send or
// the read after it), never a connection that could not be made.
TEST_F(HttpSocket, AConnectionResetAsItIsMadeIsCut)
{
    const port::CUniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.Get(), 4), 0);
    ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::thread resetter([&] {
        const port::CUniqueFd conn(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        const linger abort{1, 0};  // a close that sends RST
        (void)::setsockopt(conn.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    });
    const CSend send(L"127.0.0.1", ntohs(addr.sin_port), L"Get", L"/");
    resetter.join();
    EXPECT_EQ(send.dwError, static_cast<DWORD>(ERROR_INTERNET_CONNECTION_ABORTED));
}

void OnSignal(int) {}

// Signals that land on the thread while it connects, sends and waits for a
// slow answer interrupt its calls (no SA_RESTART); each call goes on.
TEST_F(HttpSocket, InterruptedCallsGoOn)
{
    struct sigaction action {};
    struct sigaction saved {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);

    CRawListener listener("HTTP/1.1 200 OK\r\nResult-Num: 7\r\n\r\n");
    listener.ReadSlowly(4096);
    listener.AnswerSlowly();
    const std::string body(512 * 1024, 'b');
    std::promise<pthread_t> started;
    std::atomic<bool> done{false};
    std::optional<CSend> send;
    std::thread client([&] {
        started.set_value(::pthread_self());
        send.emplace(L"127.0.0.1", static_cast<INTERNET_PORT>(listener.Port()), L"POST", L"/", nullptr, L"Orvantel",
                     L"", body);
        done = true;
    });
    const pthread_t thread = started.get_future().get();
    std::size_t signals = 0;
    while (!done) {
        if (::pthread_kill(thread, SIGUSR1) == 0) {
            ++signals;
        }
        std::this_thread::sleep_for(200us);  // the rate of the signals, not a wait for an event
    }
    client.join();
    ::sigaction(SIGUSR1, &saved, nullptr);
    ASSERT_TRUE(send.has_value());
    EXPECT_TRUE(send->bSent) << send->dwError;
    EXPECT_GT(signals, 100u) << "too few signals to have interrupted anything";
    EXPECT_EQ(listener.Bytes().size(), listener.Bytes().find("\r\n\r\n") + 4 + body.size());
}

// Every way out of an exchange, each expecting its error.
void SendEveryWayOut(ScriptedHttpServer& server, const shdtest::RefusingPort& refusing)
{
    const std::string status = "HTTP/1.1 200 OK\r\n";
    server.Enqueue(Reply::Http(200, {{"Result-Num", "1"}}));
    server.Enqueue(Reply().Silence());
    server.Enqueue(Reply().Send(status).Reset());
    server.Enqueue(Reply::Raw("SSH-2.0-OpenSSH_9.2\r\n\r\n"));
    server.Enqueue(Reply::Raw(status + "X-A: 1\r\n"));
    server.Enqueue(Reply::Raw(status + "X-Huge: " + std::string(200 * 1024, 'h') + "\r\n\r\n"));
    server.Enqueue(Reply::Http(302, {{"Location", "https://127.0.0.1:" + std::to_string(refusing.Port()) + "/"}}));
    server.Enqueue(Reply::Http(302, {{"Location", "/next"}}));
    server.Enqueue(Reply::Http(200, {{"Result-Num", "2"}}));
    const DWORD expected[] = {0,
                              ERROR_INTERNET_TIMEOUT,
                              ERROR_INTERNET_CONNECTION_ABORTED,
                              ERROR_HTTP_INVALID_SERVER_RESPONSE,
                              ERROR_INTERNET_CONNECTION_ABORTED,
                              ERROR_HTTP_INVALID_SERVER_RESPONSE,
                              ERROR_INTERNET_SECURITY_CHANNEL_ERROR,
                              0};
    for (const DWORD dwError : expected) {
        const CSend send(L"127.0.0.1", static_cast<INTERNET_PORT>(server.Port()), L"Get", L"/");
        EXPECT_EQ(send.dwError, dwError);
    }
    const CSend refused(L"127.0.0.1", static_cast<INTERNET_PORT>(refusing.Port()), L"Get", L"/");
    EXPECT_EQ(refused.dwError, static_cast<DWORD>(ERROR_INTERNET_CANNOT_CONNECT));
    port::testhooks::SetResolver([](const std::string&) { return std::nullopt; });
    const CSend unresolved(L"nowhere.test", 80, L"Get", L"/");
    EXPECT_EQ(unresolved.dwError, static_cast<DWORD>(ERROR_INTERNET_NAME_NOT_RESOLVED));
    port::testhooks::SetResolver(nullptr);
}

// However an exchange ends, its descriptor is closed: the process holds as
// many as before, once the servers are gone too. On a worker's thread each
// connection is closed after the task returns, still before the worker
// counts as finished.
TEST_F(HttpSocket, EveryWayOutClosesTheDescriptor)
{
    port::SetHttpSettings({2000, 300, 600});
    for (const bool bOnWorker : {false, true}) {
        SCOPED_TRACE(bOnWorker ? "on a worker's thread" : "on the test's thread");
        const std::size_t before = OpenDescriptors();
        {
            ScriptedHttpServer server;
            shdtest::RefusingPort refusing;
            if (!bOnWorker) {
                SendEveryWayOut(server, refusing);
            } else {
                struct Task {
                    ScriptedHttpServer& server;
                    const shdtest::RefusingPort& refusing;
                } task{server, refusing};
                unsigned id = 0;
                ASSERT_NE(0u, _beginthreadex(
                                  nullptr, 0,
                                  [](void* pTask) -> unsigned {
                                      auto& t = *static_cast<Task*>(pTask);
                                      SendEveryWayOut(t.server, t.refusing);
                                      return 0;
                                  },
                                  &task, 0, &id));
                ASSERT_TRUE(port::WaitForWorkerThreads(60000));
            }
        }
        EXPECT_EQ(OpenDescriptors(), before);
    }
}

// The ways http_proxy is spelled: each that names a plain HTTP proxy reaches
// it with the absolute form; another scheme, or no port that can be, finds no
// proxy.
TEST_F(HttpSocket, EveryUsualSpellingOfTheProxyReachesIt)
{
    ScriptedHttpServer proxy;
    const std::string port = std::to_string(proxy.Port());
    struct Case {
        std::string spelled;
        DWORD dwError;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + port, 0},
        {"127.0.0.1:" + port, 0},
        {"HTTP://user:secret@localhost:" + port + "/", 0},
        {"http://127.0.0.1:" + port + "?x", 0},
        {"socks5://127.0.0.1:" + port, ERROR_INTERNET_NAME_NOT_RESOLVED},
        {"http://127.0.0.1:99999", ERROR_INTERNET_NAME_NOT_RESOLVED},
        {"http://:" + port, ERROR_INTERNET_NAME_NOT_RESOLVED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spelled);
        setenv("http_proxy", c.spelled.c_str(), 1);
        const std::size_t before = proxy.RequestCount();
        const CSend send(L"origin.test", 8080, L"Get", L"/p");
        EXPECT_EQ(send.dwError, c.dwError);
        ASSERT_EQ(proxy.RequestCount(), before + (c.dwError == 0 ? 1 : 0));
        if (c.dwError == 0) {
            EXPECT_EQ(proxy.Requests().back().target, "http://origin.test:8080/p");
        }
    }
}
