/*
 * Checks the WinINet-style and Winsock-style calls of the port layer: URL cracking, requests,
 * handle lifetimes, name look-up, deadlines and proxy choice. HTTP tests mostly build a
 * CDownloadCall, which makes the whole call in its constructor, then compare its result and error
 * with what the scripted server recorded. Look-ups are steered through a resolver hook, and held
 * resolvers stand for a name service that does not answer. The resolver, the HTTP settings, the
 * thread-start switch and the proxy environment variables are process-wide, so a test sets them
 * before its call, and a held look-up must be released before waiting for look-ups to finish.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../platform/src/posix/HttpInternal.h"
#include "DownloadCall.h"
#include "HeldLookups.h"
#include "ScriptedHttpServer.h"
#include "TestSupport.h"
#include "port/http_hooks.h"
#include "port/internet_handle.h"
#include "port/sync.h"
#include "port/wininet.h"
#include "port/winsock.h"

using namespace std::chrono_literals;
using shdtest::Reply;
using shdtest::ScriptedHttpServer;

namespace {

using shdtest::Wide;

using shdtest::CDownloadCall;
using shdtest::QueryHeader;

// Adds nothing to its base; the tests reach the scripted server through the inherited m_server.
class PortHttp : public shdtest::CHttpCallTest {};

}  // namespace

// ---------------------------------------------------------------- cracking

struct CrackCase {
    // Narrow text, widened just before the call. The struct keeps bare pointers, so strings built
    // at run time must outlive the table.
    const char* url;
    DWORD error = 0;  // 0: cracked
    // The expected parts below are compared only when error is 0, so failing rows leave them at
    // their defaults.
    const wchar_t* host = L"";
    INTERNET_PORT port = 0;
    const wchar_t* path = L"";
};

// Each row is cracked into 256-character buffers, and the rows around that size pin down the limit
// for host and path separately.
TEST(CrackUrl, Table)
{
    // A buffer of 256 must also hold the terminator, so 255 characters fit and 256 do not.
    const std::string host255(255, 'h'), host256(256, 'h');
    // The path limit counts the query too: 1 for the slash, 250 letters and 4 for "?q=1" make 255,
    // and one more letter makes 256.
    const std::string path255 = "/" + std::string(250, 'p') + "?q=1", path256 = "/" + std::string(251, 'p') + "?q=1";
    // Named variables rather than temporaries, because the table stores c_str() pointers into
    // them.
    const std::wstring wHost255 = Wide(host255), wPath255 = Wide(path255);
    const std::string long1 = "http://" + host255 + "/", long2 = "http://" + host256 + "/";
    const std::string long3 = "http://h" + path255, long4 = "http://h" + path256;
    // Decoding works byte by byte: "%E5%B0%8F" becomes three wide characters, not one. A percent
    // sign without two hex digits after it, as in "/100%/%zz", is kept as text. The scheme is
    // matched without regard to case, while the host keeps the case it was written in.
    const CrackCase cases[] = {
        {"http://127.0.0.1:8080/a/b?x=1&y=2", 0, L"127.0.0.1", 8080, L"/a/b?x=1&y=2"},
        {"http://example.test/", 0, L"example.test", 80, L"/"},
        {"https://example.test/p", 0, L"example.test", 443, L"/p"},
        {"HTTP://Example.test", 0, L"Example.test", 80, L""},
        {"http://h:/x", 0, L"h", 80, L"/x"},
        {"http://user:pw@h:81/x", 0, L"h", 81, L"/x"},
        {"http://h/a%20b/%E5%B0%8F?q=%41%3d", 0, L"h", 80, L"/a b/\u00E5\u00B0\u008F?q=A="},
        // A decoded zero would cut the path short: "%00" stays as it is.
        {"http://h/room%00/x?cmd=1", 0, L"h", 80, L"/room%00/x?cmd=1"},
        {"http://h/100%/%zz", 0, L"h", 80, L"/100%/%zz"},
        {"http://h/p?q#fragment", 0, L"h", 80, L"/p?q"},
        {long1.c_str(), 0, wHost255.c_str(), 80, L"/"},
        {long2.c_str(), ERROR_INSUFFICIENT_BUFFER},
        {long3.c_str(), 0, L"h", 80, wPath255.c_str()},
        {long4.c_str(), ERROR_INSUFFICIENT_BUFFER},
        {"example.test/path", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"ftp://example.test/file", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"http:///path", ERROR_INTERNET_INVALID_URL},
        {"http://", ERROR_INTERNET_INVALID_URL},
        {"http:example.test/", ERROR_INTERNET_INVALID_URL},
        {"http://h:99999/", ERROR_INTERNET_INVALID_URL},
        {"http://h:0/", ERROR_INTERNET_INVALID_URL},
        {"http://h:8o/", ERROR_INTERNET_INVALID_URL},
        {"http://a b/", ERROR_INTERNET_INVALID_URL},
        {"http://[::1]/", ERROR_INTERNET_INVALID_URL},
    };
    for (const CrackCase& c : cases) {
        // Cut to 80 characters so that the rows with 255-letter parts do not flood a failure
        // message.
        SCOPED_TRACE(std::string(c.url).substr(0, 80));
        wchar_t host[256], path[256];
        // The filler makes an untouched buffer recognisable: after a failed call the first path
        // character must still be '?'.
        std::fill(std::begin(host), std::end(host), L'?');
        std::fill(std::begin(path), std::end(path), L'?');
        URL_COMPONENTSW uc{};
        uc.dwStructSize = sizeof uc;
        uc.lpszHostName = host;
        // On the way in this is the buffer's capacity with the terminator; after success it holds
        // the character count without it, so "example.test" turns 256 into 12.
        uc.dwHostNameLength = 256;
        uc.lpszUrlPath = path;
        uc.dwUrlPathLength = 256;
        std::wstring url = Wide(c.url);
        // A URL length of 0 means the text ends at its terminator. ICU_ESCAPE asks for percent
        // escapes to be decoded.
        BOOL ok = InternetCrackUrlW(url.c_str(), 0, ICU_ESCAPE, &uc);
        if (c.error != 0) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(uc.dwHostNameLength, 256u);  // nothing written on failure
            EXPECT_EQ(path[0], L'?');
            // The remaining checks describe a successful crack and do not apply to a failing row.
            continue;
        }
        ASSERT_TRUE(ok) << GetLastError();
        EXPECT_EQ(std::wstring(host), c.host);
        EXPECT_EQ(uc.dwHostNameLength, std::wcslen(c.host));
        EXPECT_EQ(uc.nPort, c.port);
        EXPECT_EQ(std::wstring(path), c.path);
        EXPECT_EQ(uc.dwUrlPathLength, std::wcslen(c.path));
    }
}

// With an extra-info buffer supplied, the query leaves the path and goes there; in the table above
// no such buffer is given and the query stays with the path.
TEST(CrackUrl, ExtraInfoTakesTheQueryWhenAskedFor)
{
    wchar_t path[64], extra[64], scheme[8];
    URL_COMPONENTSW uc{};
    uc.dwStructSize = sizeof uc;
    uc.lpszUrlPath = path;
    uc.dwUrlPathLength = 64;
    uc.lpszExtraInfo = extra;
    uc.dwExtraInfoLength = 64;
    uc.lpszScheme = scheme;
    uc.dwSchemeLength = 8;
    uc.dwHostNameLength = 1;  // by length alone: a pointer into the URL
    // Kept as a raw pointer because the host result is compared with an address inside this very
    // text.
    const wchar_t* url = L"http://h.test:81/a%20b?x=%31";
    ASSERT_TRUE(InternetCrackUrlW(url, 0, 0, &uc));
    EXPECT_EQ(std::wstring(path), L"/a%20b");  // no decoding without the flag
    EXPECT_EQ(std::wstring(extra), L"?x=%31");
    EXPECT_EQ(std::wstring(scheme), L"http");
    EXPECT_EQ(uc.nScheme, INTERNET_SCHEME_HTTP);
    EXPECT_EQ(uc.lpszHostName, url + 7);
    EXPECT_EQ(uc.dwHostNameLength, 6u);

    // A pointer cannot show decoded text.
    uc.dwUrlPathLength = 64;
    // The lengths are both input and output. The first call left the result sizes in them, so the
    // capacities must be set again before the structure is reused.
    uc.dwExtraInfoLength = 64;
    uc.dwSchemeLength = 8;
    // The first call stored a pointer here. Null with a nonzero length asks for a pointer into the
    // URL once more, this time together with ICU_ESCAPE. The host has nothing to decode, yet the
    // combination itself is refused.
    uc.lpszHostName = nullptr;
    uc.dwHostNameLength = 1;
    EXPECT_FALSE(InternetCrackUrlW(url, 0, ICU_ESCAPE, &uc));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------- exchange

TEST_F(PortHttp, RequestCarriesOnlyHostAndAgent)
{
    // No accept types are given, so none go out; nothing else is added either,
    // whether the request goes straight to the server or through a proxy.
    unsetenv("no_proxy");
    // Both spellings are cleared, since a bypass entry left in either could send the second round
    // past the proxy.
    unsetenv("NO_PROXY");
    for (bool bViaProxy : {false, true}) {
        SCOPED_TRACE(bViaProxy ? "via proxy" : "direct");
        if (bViaProxy) {
            // The scripted server plays the proxy as well, so both rounds are recorded in the same
            // place.
            setenv("http_proxy", std::string("http://" + m_server.Address()).c_str(), 1);
        } else {
            unsetenv("http_proxy");
        }
        // The server lives through both rounds, so the count is compared with its value before the
        // call rather than with 1.
        const std::size_t before = m_server.RequestCount();
        CDownloadCall call(m_server.Url("/x"));
        ASSERT_TRUE(call.m_bSent) << call.m_dwError;
        ASSERT_EQ(m_server.RequestCount(), before + 1);
        const shdtest::Request request = m_server.Requests().back();
        // The matcher covers the whole header set: an added Accept or proxy header would fail it,
        // while the order of the headers does not matter.
        EXPECT_THAT(request.headers, testing::UnorderedElementsAre(testing::Pair("Host", m_server.Address()),
                                                                   testing::Pair("User-Agent", "Orvantel")));
    }
}

TEST_F(PortHttp, DecodedPathIsEscapedAgainOnTheWire)
{
    // Escaped bytes go back out as the same bytes; nothing that was escaped
    // can break the request line or cut the target at a '#'.
    CDownloadCall call(m_server.Url("/a%20b/%E5%B0%8F%0D%0AX:%20y?q=%23&r=1%"));
    ASSERT_TRUE(call.m_bSent) << call.m_dwError;
    // "%20" is decoded to a space when the URL is cracked and escaped again for the request line.
    // The lone "%" at the end was no escape, so it goes out as "%25". The "%0D%0A" never reaches
    // the wire as a real line break.
    EXPECT_EQ(m_server.Requests()[0].target, "/a%20b/%E5%B0%8F%0D%0AX:%20y?q=%23&r=1%25");
}

// Covers three rules: an unknown pointer is refused, a handle of the wrong level is refused with
// its own error code, and a child stays usable after its parents are closed.
TEST_F(PortHttp, HandlesAreCheckedAndParentsMayCloseFirst)
{
    EXPECT_FALSE(InternetCloseHandle(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The address of a local is not null but was never handed out as a handle, so a null check
    // alone would not catch it.
    int notAHandle = 0;
    EXPECT_FALSE(InternetCloseHandle(&notAHandle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    HINTERNET session = InternetOpenW(L"Orvantel", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    // A request must be opened on a connection; the session is one level too high.
    EXPECT_EQ(HttpOpenRequestW(session, L"Get", L"/", nullptr, nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    std::wstring host = L"127.0.0.1";
    HINTERNET connect = InternetConnectW(session, host.c_str(), m_server.Port(), nullptr, nullptr,
                                         INTERNET_SERVICE_HTTP, 0, 0);
    ASSERT_NE(connect, nullptr);
    // The opposite slip: sending needs a request handle, and the connection is its parent.
    EXPECT_FALSE(HttpSendRequestW(connect, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    HINTERNET request = HttpOpenRequestW(connect, L"Get", L"/late", nullptr, nullptr, nullptr, 0, 0);
    ASSERT_NE(request, nullptr);
    EXPECT_FALSE(QueryHeader(request, L"Content-Length").ok);  // nothing sent yet

    // Parents are closed before the child on purpose; the request sent further down depends on
    // what it kept from them.
    EXPECT_TRUE(InternetCloseHandle(session));
    EXPECT_TRUE(InternetCloseHandle(connect));
    EXPECT_FALSE(InternetCloseHandle(session));  // already closed
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // The request still works with its parents gone.
    ASSERT_TRUE(HttpSendRequestW(request, nullptr, 0, nullptr, 0)) << GetLastError();
    // No reply was scripted for this request, and the server's default answer has an empty body.
    EXPECT_EQ(QueryHeader(request, L"Content-Length").value, L"0");
    EXPECT_EQ(m_server.Requests()[0].target, "/late");
    EXPECT_TRUE(InternetCloseHandle(request));
}

// Closes a session and a request, opens a new one of each straight away, and checks that the old
// value is refused everywhere instead of reaching the newcomer.
TEST_F(PortHttp, ClosedHandleStaysInvalidWhenItsPlaceIsTakenAgain)
{
    // Taken as a baseline, so that the final check measures only the handles opened here.
    const std::size_t openBefore = port::testhooks::OpenHandleCount();
    const std::wstring host = L"127.0.0.1";
    HINTERNET closedSession = InternetOpenW(L"Orvantel", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    ASSERT_NE(closedSession, nullptr);
    ASSERT_TRUE(InternetCloseHandle(closedSession));
    CInternetHandle session(InternetOpenW(L"Orvantel", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    ASSERT_TRUE(session);
    // If the new session got the old value back, a stale copy held by some caller would silently
    // act on it.
    EXPECT_NE(session.Get(), closedSession);

    // Cleared first, so that the code read afterwards must have been set by the call under test.
    SetLastError(0);
    EXPECT_EQ(InternetConnectW(closedSession, host.c_str(), m_server.Port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0,
                               0),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    CInternetHandle connect(
        InternetConnectW(session.Get(), host.c_str(), m_server.Port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    ASSERT_TRUE(connect);
    HINTERNET closedRequest = HttpOpenRequestW(connect.Get(), L"Get", L"/old", nullptr, nullptr, nullptr, 0, 0);
    ASSERT_TRUE(InternetCloseHandle(closedRequest));
    CInternetHandle request(HttpOpenRequestW(connect.Get(), L"Get", L"/new", nullptr, nullptr, nullptr, 0, 0));
    ASSERT_TRUE(request);
    SetLastError(0);
    EXPECT_FALSE(HttpSendRequestW(closedRequest, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(QueryHeader(closedRequest, L"Content-Length").error, ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(InternetCloseHandle(closedRequest));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The stale send must not have gone out through the new request that was opened after it.
    EXPECT_EQ(m_server.RequestCount(), 0u);

    // Closed by hand so that the count below is taken before the wrappers' scope ends; a leaked
    // handle would show as a difference.
    request.Reset();
    connect.Reset();
    session.Reset();
    EXPECT_EQ(port::testhooks::OpenHandleCount(), openBefore);
}

// ---------------------------------------------------------------- failures

const std::string kStatus = "HTTP/1.1 200 OK\r\n";

TEST_F(PortHttp, TheHopHoldsALineToTheGrammarsBoundExactly)
{
    // libcurl has a bound of its own on one line; the grammar's must be the
    // one that decides, on this hop as on any other transport.
    constexpr std::size_t kLine = port::detail::CHeaderBlockParser::kMaxLineBytes;
    // Tries the last accepted length and the first refused one.
    for (const std::size_t line : {kLine, kLine + 1}) {
        SCOPED_TRACE(line);
        // The padding is 5 short of the line: 3 bytes for "X: " and 2 for the line end. The bound
        // therefore counts the CRLF, and a line of exactly kLine bytes still passes.
        m_server.Enqueue(Reply::Raw(kStatus + "X: " + std::string(line - 5, 'v') + "\r\nResult-Num: 1\r\n\r\n"));
        CDownloadCall call(m_server.Url("/"));
        EXPECT_EQ(call.m_bSent, line == kLine);
        EXPECT_EQ(call.m_dwError, line == kLine ? DWORD{0} : ERROR_HTTP_INVALID_SERVER_RESPONSE);
    }
}

TEST_F(PortHttp, NameLookUpGoesThroughTheSeam)
{
    // The resolver answers with an IPv4 address in network byte order, or with nothing when the
    // name does not resolve.
    port::testhooks::SetResolver([](const std::string& name) -> std::optional<std::uint32_t> {
        if (name == "roomserver.test") {
            return htonl(INADDR_LOOPBACK);
        }
        return std::nullopt;
    });
    CDownloadCall unknown("http://unknown.test:" + std::to_string(m_server.Port()) + "/");
    EXPECT_FALSE(unknown.m_bSent);
    EXPECT_EQ(unknown.m_dwError, ERROR_INTERNET_NAME_NOT_RESOLVED);
    // The failed look-up must stop the call before any connection is made.
    EXPECT_EQ(m_server.RequestCount(), 0u);

    const std::string hostPort = "roomserver.test:" + std::to_string(m_server.Port());
    CDownloadCall known("http://" + hostPort + "/x");
    ASSERT_TRUE(known.m_bSent) << known.m_dwError;
    // The Host header carries the name and port from the URL, not the address the name resolved
    // to.
    EXPECT_EQ(m_server.Requests()[0].Header("Host"), hostPort);
    port::testhooks::SetResolver(nullptr);
}

using shdtest::CHeldLookups;
using shdtest::CReleaseHeldLookups;

TEST_F(PortHttp, DeadlineCoversTheNameLookUpOnEveryHop)
{
    constexpr DWORD kDeadlineMs = 300;
    // The third value is the deadline under test. The other two are far above it, so a return
    // after about 300 ms cannot be put down to them.
    port::SetHttpSettings({5000, 5000, kDeadlineMs});
    const std::string heldUrl = "http://held.test:" + std::to_string(m_server.Port()) + "/";
    // Every request is redirected to the held name, so the second case spends one request before
    // its look-up blocks.
    m_server.SetHandler([&](const shdtest::Request&) { return Reply::Http(302, {{"Location", heldUrl}}); });
    const struct {
        const char* name;
        std::string url;
        std::size_t requests;  // reaching the server before the held look-up
    } cases[] = {
        {"first hop", heldUrl, 0},
        {"redirect hop", m_server.Url("/moved"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t requestsBefore = m_server.RequestCount();
        // Shared ownership, with a copy in the resolver: a look-up may still be running after the
        // call has given up on it, and it needs this state to be alive.
        auto held = std::make_shared<CHeldLookups>();
        port::testhooks::SetResolver([held](const std::string&) { return held->Resolve(); });
        const auto start = std::chrono::steady_clock::now();
        // The call runs on another thread so that the test can see it return while the look-up is
        // still blocked.
        auto call = std::async(std::launch::async, [&] {
            CDownloadCall download(c.url);
            return std::make_pair(download.m_bSent, download.m_dwError);
        });
        // Generous: the call is to come back while its look-up is still held,
        // which a call that waits for the resolver never does.
        const bool bReturnedWhileHeld = call.wait_for(30s) == std::future_status::ready;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Released before get(), because a call that did wait for its resolver would otherwise
        // block the test here for good.
        held->Release();
        const auto [bSent, dwError] = call.get();
        EXPECT_TRUE(bReturnedWhileHeld);
        EXPECT_FALSE(bSent);
        EXPECT_EQ(dwError, ERROR_INTERNET_TIMEOUT);
        // The lower bound shows that the call used its deadline and did not fail early for another
        // reason.
        EXPECT_GE(elapsed, std::chrono::milliseconds(kDeadlineMs));
        // One look-up in both cases: the redirecting first hop uses the server's own URL and adds
        // none.
        EXPECT_EQ(held->Started(), 1);
        EXPECT_EQ(m_server.RequestCount() - requestsBefore, c.requests);
        // The abandoned look-up ends into state of its own; nothing is left running.
        port::testhooks::WaitForLookupsToFinish();
        EXPECT_EQ(port::testhooks::LookupsInFlight(), 0);
    }
}

// A resolver that never answers holds at most the pool's threads: requests
// beyond them wait in the queue within their own deadline and leave it when
// they give up, so neither threads nor queued look-ups pile up.
TEST_F(PortHttp, LookUpsInFlightStayBoundedWhateverTheResolverDoes)
{
    constexpr DWORD kDeadlineMs = 300;
    port::SetHttpSettings({5000, 5000, kDeadlineMs});
    // Read from the pool rather than written as a number, so the test follows a change of the
    // limit.
    const int nLimit = port::testhooks::LookupThreadLimit();
    auto held = std::make_shared<CHeldLookups>();
    const CReleaseHeldLookups release(held);
    port::testhooks::SetResolver([held](const std::string&) { return held->Resolve(); });
    const std::string url = "http://never.test:" + std::to_string(m_server.Port()) + "/";
    // The first round can occupy the pool. In the second its threads are still held, so new calls
    // can only queue and time out.
    for (int nRound = 0; nRound < 2; ++nRound) {
        SCOPED_TRACE(nRound);
        std::vector<std::future<DWORD>> calls;
        calls.reserve(3 * static_cast<std::size_t>(nLimit));
        // Three times the limit guarantees a queue: at most a third of the calls can have a
        // thread, and the rest wait behind them.
        for (int i = 0; i < 3 * nLimit; ++i) {
            calls.push_back(std::async(std::launch::async, [&] { return CDownloadCall(url).m_dwError; }));
        }
        for (auto& call : calls) {
            ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
            // The caller sees the same error whether its look-up was blocked in the resolver or
            // never left the queue.
            EXPECT_EQ(call.get(), ERROR_INTERNET_TIMEOUT);
        }
        // Counted over both rounds: look-ups whose callers gave up while queued must not reach the
        // resolver later.
        EXPECT_LE(held->Started(), nLimit);
        EXPECT_LE(port::testhooks::LookupThreads(), nLimit);
        EXPECT_LE(port::testhooks::LookupsInFlight(), nLimit);
    }
    EXPECT_EQ(m_server.RequestCount(), 0u);
    // Must come before the wait below, which could not end while the resolver is still held.
    held->Release();
    port::testhooks::WaitForLookupsToFinish();
    EXPECT_EQ(port::testhooks::LookupsInFlight(), 0);
}

// When no look-up thread can be started, a look-up fails at once while no
// thread of the pool runs, rather than waiting for one that never comes; with
// one running it waits its turn within its deadline.
TEST_F(PortHttp, LookUpWithoutAThreadFailsAtOnceOrWaitsItsTurn)
{
    port::SetHttpSettings({5000, 5000, 300});
    auto held = std::make_shared<CHeldLookups>();
    port::testhooks::SetResolver([held](const std::string&) { return held->Resolve(); });
    const std::string url = "http://never.test:" + std::to_string(m_server.Port()) + "/";

    port::testhooks::FailLookupThreadStarts(true);
    // The error tells the two paths apart: a name failure means the look-up was given up at once,
    // a timeout would mean it had waited.
    EXPECT_EQ(CDownloadCall(url).m_dwError, ERROR_INTERNET_NAME_NOT_RESOLVED);
    // The resolver was not called, and the failed look-up must not remain counted either.
    EXPECT_EQ(held->Started(), 0);
    EXPECT_EQ(port::testhooks::LookupsInFlight(), 0);

    port::testhooks::FailLookupThreadStarts(false);
    // A thread can start now. It enters the held resolver and stays there after the caller has
    // timed out, which sets up the next step.
    EXPECT_EQ(CDownloadCall(url).m_dwError, ERROR_INTERNET_TIMEOUT);  // its thread stays held
    port::testhooks::FailLookupThreadStarts(true);
    // Starting a thread fails again, but one is running, so this look-up queues and ends with a
    // timeout instead of the immediate failure seen first.
    EXPECT_EQ(CDownloadCall(url).m_dwError, ERROR_INTERNET_TIMEOUT);
    port::testhooks::FailLookupThreadStarts(false);
    // Only the middle call got as far as the resolver: the first had no thread, and the last gave
    // up in the queue.
    EXPECT_EQ(held->Started(), 1);
    held->Release();
    port::testhooks::WaitForLookupsToFinish();
}

// gethostbyname runs on the caller's thread (the room list service's is the
// main thread): the request deadline bounds it too, and the last error tells
// a resolver that gave no answer from a name that does not resolve.
TEST_F(PortHttp, GetHostByNameGivesUpAtTheRequestDeadline)
{
    constexpr DWORD kDeadlineMs = 300;
    port::SetHttpSettings({5000, 5000, kDeadlineMs});
    auto held = std::make_shared<CHeldLookups>();
    // One name is answered at once with "no such name" and every other name blocks, so a single
    // resolver serves both halves of the test.
    port::testhooks::SetResolver([held](const std::string& name) -> std::optional<std::uint32_t> {
        if (name == "missing.test") {
            return std::nullopt;
        }
        return held->Resolve();
    });
    const auto start = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, [] {
        ws::hostent* pEntry = ws::gethostbyname("held.test");
        // The error is read on the thread that made the call, since Windows keeps the last error
        // per thread.
        return std::make_pair(pEntry, GetLastError());
    });
    const bool bReturnedWhileHeld = call.wait_for(30s) == std::future_status::ready;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    held->Release();
    const auto [pEntry, dwError] = call.get();
    EXPECT_TRUE(bReturnedWhileHeld);
    EXPECT_EQ(pEntry, nullptr);
    // "Try again" stands for no answer in time. The name that was answered with nothing gets
    // WSAHOST_NOT_FOUND below.
    EXPECT_EQ(dwError, WSATRY_AGAIN);
    EXPECT_GE(elapsed, std::chrono::milliseconds(kDeadlineMs));
    EXPECT_EQ(ws::gethostbyname("missing.test"), nullptr);
    EXPECT_EQ(GetLastError(), WSAHOST_NOT_FOUND);
    port::testhooks::WaitForLookupsToFinish();
}

TEST_F(PortHttp, LoopbackNamesNeedNoResolver)
{
    // Atomic because the resolver may run on a look-up thread while the test reads the count on
    // its own.
    std::atomic<int> asked{0};
    port::testhooks::SetResolver([&](const std::string&) {
        ++asked;
        return std::optional<std::uint32_t>();
    });
    const std::string port = std::to_string(m_server.Port());
    // Plain, mixed case, as a parent domain and with a trailing dot: each has to be recognised as
    // loopback without asking.
    for (const std::string host : {"localhost", "LocalHost", "app.localhost", "localhost."}) {
        SCOPED_TRACE(host);
        CDownloadCall call("http://" + host + ":" + port + "/x");
        ASSERT_TRUE(call.m_bSent) << call.m_dwError;
        EXPECT_EQ(m_server.Requests().back().Header("Host"), host + ":" + port);  // as the caller wrote it
    }
    EXPECT_EQ(asked.load(), 0);
    // Here "localhost" is the first label and not the last, so this is an ordinary name and must
    // reach the resolver.
    CDownloadCall other("http://localhost.example:" + port + "/x");
    EXPECT_EQ(other.m_dwError, ERROR_INTERNET_NAME_NOT_RESOLVED);
    EXPECT_EQ(asked.load(), 1);
}

TEST_F(PortHttp, NamesWithAnUnderscoreAreLookedUp)
{
    std::vector<std::string> asked;
    // Guards the list, which the resolver may fill from another thread; the final comparison takes
    // the lock as well.
    std::mutex askedMutex;
    port::testhooks::SetResolver([&](const std::string& name) {
        std::lock_guard<std::mutex> lock(askedMutex);
        asked.push_back(name);
        return std::optional<std::uint32_t>(htonl(INADDR_LOOPBACK));
    });
    const std::string port = std::to_string(m_server.Port());
    // One server plays both hosts. "/start" redirects to the second name, and any other target is
    // echoed in X-Final, which shows where the call ended.
    m_server.SetHandler([&](const shdtest::Request& r) {
        if (r.target == "/start") {
            return Reply::Http(302, {{"Location", "http://second_host.test:" + port + "/final"}});
        }
        return Reply::Http(200, {{"X-Final", r.target}});
    });
    CDownloadCall call("http://first_host.test:" + port + "/start");
    ASSERT_TRUE(call.m_bSent) << call.m_dwError;
    // After the redirect, the request handle exposes the headers of the final reply, not those of
    // the 302.
    EXPECT_EQ(QueryHeader(call.m_hRequest, L"X-Final").value, L"/final");
    ASSERT_EQ(m_server.RequestCount(), 2u);
    EXPECT_EQ(m_server.Requests()[1].Header("Host"), "second_host.test:" + port);
    EXPECT_NE(ws::gethostbyname("third_host.test"), nullptr);
    std::lock_guard<std::mutex> lock(askedMutex);
    // The exact list also proves the order and that each name was looked up once, for both hops
    // and for gethostbyname.
    EXPECT_EQ(asked, (std::vector<std::string>{"first_host.test", "second_host.test", "third_host.test"}));
}

// The resolver refuses every name, so a call that succeeds must have gone through the proxy, and a
// name error shows that it went direct.
TEST_F(PortHttp, ProxyFromTheEnvironmentAppliesUnlessBypassed)
{
    // Any look-up of the proxied name fails: only the proxy may resolve it.
    port::testhooks::SetResolver([](const std::string&) { return std::optional<std::uint32_t>(); });
    ::setenv("http_proxy", ("http://" + m_server.Address()).c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");

    CDownloadCall viaProxy("http://proxied.test:8080/x?y=1");
    ASSERT_TRUE(viaProxy.m_bSent) << viaProxy.m_dwError;
    ASSERT_EQ(m_server.RequestCount(), 1u);
    // A proxy receives the full URL as the request target, where a server would receive only
    // "/x?y=1".
    EXPECT_EQ(m_server.Requests()[0].target, "http://proxied.test:8080/x?y=1");

    // The direct open type ignores http_proxy, so the name has to be resolved here and fails.
    CDownloadCall direct("http://proxied.test:8080/x", INTERNET_OPEN_TYPE_DIRECT);
    EXPECT_EQ(direct.m_dwError, ERROR_INTERNET_NAME_NOT_RESOLVED);
    ::setenv("no_proxy", "other.test, .proxied.test", 1);
    // ".proxied.test" also covers the bare domain, and the space after the comma is skipped. The
    // proxy is bypassed and the look-up fails.
    CDownloadCall bypassed("http://proxied.test:8080/x");
    EXPECT_EQ(bypassed.m_dwError, ERROR_INTERNET_NAME_NOT_RESOLVED);
    EXPECT_EQ(m_server.RequestCount(), 1u);

    // A malformed entry is no /0 block: the proxy still applies to addresses.
    // (Were it bypassed, the refusing loopback port would answer 12029.)
    shdtest::RefusingPort refusing;
    // Nothing accepts connections on this port, so the call can succeed only if the proxy takes
    // it.
    const std::string loopbackUrl = "http://127.0.0.7:" + std::to_string(refusing.Port()) + "/y";
    ::setenv("no_proxy", "10.0.0.0/x", 1);
    CDownloadCall viaProxyAgain(loopbackUrl);
    ASSERT_TRUE(viaProxyAgain.m_bSent) << viaProxyAgain.m_dwError;
    EXPECT_EQ(m_server.Requests().back().target, loopbackUrl);
    port::testhooks::SetResolver(nullptr);
}

struct NoProxyCase {
    const char* list;
    const char* host;
    bool bypass;
    // The entries that must be reported, in list order and as they were written.
    std::vector<std::string> malformed;
};

// A list is split at commas and blanks, and each entry is judged by its kind: wildcard, host name,
// IPv4 address or address block.
TEST(NoProxy, EntriesMatchByTheirKindAndMalformedOnesMatchNothing)
{
    const NoProxyCase cases[] = {
        {"*", "anything.test", true, {}},
        {"*", "10.1.2.3", true, {}},
        {"other.test, *", "x.test", true, {}},
        {"example.test", "example.test", true, {}},
        {"example.test", "www.EXAMPLE.test", true, {}},
        {".example.test", "www.example.test", true, {}},
        {".example.test", "example.test", true, {}},
        {"example.test", "badexample.test", false, {}},
        {"example.test", "example.test.", true, {}},
        {"localhost", "localhost", true, {}},
        {"10.0.0.0/8", "10.255.1.2", true, {}},
        {"10.0.0.0/8", "11.0.0.1", false, {}},
        {"192.168.1.0/24,127.0.0.1", "127.0.0.1", true, {}},
        {"192.168.1.0/24", "192.168.2.1", false, {}},
        {"0.0.0.0/0", "203.0.113.9", true, {}},
        {"10.1.2.3/32", "10.1.2.3", true, {}},
        {"10.1.2.3", "10.1.2.4", false, {}},
        // A name entry is no suffix of an address.
        {"1", "127.0.0.1", false, {}},
        {"0.0.1", "127.0.0.1", false, {}},
        // An address entry does not match a name.
        {"127.0.0.1", "localhost", false, {}},
        // IPv6 entries are well-formed and match no IPv4 host.
        {"::1,[fe80::1],fd00::/8", "127.0.0.1", false, {}},
        // Malformed: no mask is read as /0, and nothing matches.
        {"10.0.0.0/x", "10.1.2.3", false, {"10.0.0.0/x"}},
        {"10.0.0.0/ 8", "10.1.2.3", false, {"10.0.0.0/"}},
        {"/8", "10.1.2.3", false, {"/8"}},
        {"10.0.0.0/33", "10.1.2.3", false, {"10.0.0.0/33"}},
        {"10.0.0.0/-1", "10.1.2.3", false, {"10.0.0.0/-1"}},
        {"10.0.0.0/8x", "10.1.2.3", false, {"10.0.0.0/8x"}},
        {"10.0.0/8", "10.0.0.1", false, {"10.0.0/8"}},
        {"example.test/8", "example.test", false, {"example.test/8"}},
        {"*.example.test", "www.example.test", false, {"*.example.test"}},
        {"Host.test:8080", "host.test", false, {"Host.test:8080"}},
        {".", "example.test", false, {"."}},
        // Good entries keep working beside bad ones, and every bad one is told.
        {"10.0.0.0/x,example.test,/8", "www.example.test", true, {"10.0.0.0/x", "/8"}},
        {"", "example.test", false, {}},
        {" , ,", "example.test", false, {}},
    };
    for (const NoProxyCase& c : cases) {
        SCOPED_TRACE(std::string("no_proxy=\"") + c.list + "\" host " + c.host);
        // Fresh for each row, so that reports from one list cannot show up in the next.
        std::vector<std::string> malformed;
        EXPECT_EQ(port::detail::NoProxyMatches(c.list, c.host, &malformed), c.bypass);
        // Checked on matching rows too: in the mixed list the "/8" after the matching name must
        // still be reported.
        EXPECT_EQ(malformed, c.malformed);
    }
}

TEST(NoProxy, MalformedEntryDrawsOneWarningLine)
{
    shdtest::CScopedEnv env{{"http_proxy", "no_proxy", "NO_PROXY"}};
    port::testhooks::ResetNoProxyWarnings();
    port::testhooks::SetResolver([](const std::string&) { return std::optional<std::uint32_t>(); });
    // Proxy and server both refuse: only the decision is looked at.
    shdtest::RefusingPort refusing;
    setenv("http_proxy", std::string("http://127.0.0.1:" + std::to_string(refusing.Port())).c_str(), 1);
    // The string holds a real escape byte after "bad"; the good entry in the middle must not draw
    // a warning.
    setenv("no_proxy", std::string("10.0.0.0/x,example.test,bad\x1b[2J").c_str(), 1);

    testing::internal::CaptureStderr();
    // Three calls read the same list, but each malformed entry may be told only once.
    for (int i = 0; i < 3; ++i) {
        CDownloadCall call("http://127.0.0.7:" + std::to_string(refusing.Port()) + "/");
    }
    // All captured text is compared, so a repeated line, a warning for the good entry or a
    // different order would fail.
    const std::string err = testing::internal::GetCapturedStderr();
    // The entry came from the environment: its escape sequence is shown, not run.
    EXPECT_EQ(err,
              "warning: no_proxy entry \"10.0.0.0/x\" is malformed and matches no host (expected *, a host "
              "name, an IPv4 address or a.b.c.d/bits)\n"
              "warning: no_proxy entry \"bad\\x1B[2J\" is malformed and matches no host (expected *, a host "
              "name, an IPv4 address or a.b.c.d/bits)\n");
    port::testhooks::SetResolver(nullptr);
    // Forgets the entries told here, so that a later test can see their warnings again.
    port::testhooks::ResetNoProxyWarnings();
}

// ---------------------------------------------------------------- winsock

class Winsock : public testing::Test {
protected:
    // The resolvers set in these tests capture locals by reference, so they must not outlive the
    // test. Doing it here also covers a test that an ASSERT ends early.
    void TearDown() override { port::testhooks::SetResolver(nullptr); }
};

TEST_F(Winsock, GetHostByNameKeepsOneEntryPerName)
{
    // A dotted address is converted directly; no resolver has been installed at this point.
    ws::hostent* dotted = ws::gethostbyname("10.1.2.3");
    ASSERT_NE(dotted, nullptr);
    ASSERT_NE(dotted->h_addr_list[0], nullptr);
    // The address list ends with a null pointer, and one IPv4 address is all it holds.
    EXPECT_EQ(dotted->h_addr_list[1], nullptr);
    ws::in_addr addr{};
    // The entry points to 4 raw bytes in network order. Copying them avoids reading an integer
    // through a char pointer.
    std::memcpy(&addr.s_addr, dotted->h_addr_list[0], 4);
    EXPECT_STREQ(ws::inet_ntoa(addr), "10.1.2.3");

    // Captured by reference below, so assigning to it later changes the resolver's next answer.
    std::uint32_t next = inet_addr("127.0.0.2");
    port::testhooks::SetResolver([&](const std::string& name) -> std::optional<std::uint32_t> {
        if (name == "room.test") {
            return next;
        }
        return std::nullopt;
    });
    EXPECT_EQ(ws::gethostbyname("nothing.test"), nullptr);
    EXPECT_EQ(ws::gethostbyname(nullptr), nullptr);
    ws::hostent* first = ws::gethostbyname("room.test");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->h_length, 4);
    EXPECT_STREQ(first->h_name, "room.test");
    next = inet_addr("127.0.0.3");
    // The second call asks the resolver again instead of repeating the first answer; that is how
    // the new address arrives.
    ws::hostent* second = ws::gethostbyname("room.test");
    EXPECT_EQ(second, first);  // updated in place; earlier holders see the new address
    // Read through the older pointer on purpose, to show that the shared entry itself has changed.
    std::memcpy(&addr.s_addr, first->h_addr_list[0], 4);
    EXPECT_STREQ(ws::inet_ntoa(addr), "127.0.0.3");

    port::testhooks::SetResolver(nullptr);
    ws::hostent* local = ws::gethostbyname("localhost");
    ASSERT_NE(local, nullptr);
    std::memcpy(&addr.s_addr, local->h_addr_list[0], 4);
    // Only the prefix is compared, so any address in the 127 block is accepted here.
    EXPECT_EQ(std::string(ws::inet_ntoa(addr)).substr(0, 4), "127.");
}

TEST_F(Winsock, LoopbackNamesAreAnsweredWithoutTheResolver)
{
    std::vector<std::string> asked;
    port::testhooks::SetResolver([&](const std::string& name) {
        asked.push_back(name);
        return std::optional<std::uint32_t>();
    });
    // The rule looks at the last label, ignoring case and one trailing dot. "localhost.test" ends
    // in another label, "notlocalhost" is a different word, and ".localhost" has an empty label in
    // front, so all three go to the resolver.
    const struct {
        const char* name;
        bool loopback;
    } cases[] = {
        {"localhost", true},     {"LOCALHOST", true},       {"localhost.", true},    {"api.localhost", true},
        {"a.b.LocalHost", true}, {"localhost.test", false}, {"notlocalhost", false}, {".localhost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row, so that the list shows only what this name caused.
        asked.clear();
        ws::hostent* entry = ws::gethostbyname(c.name);
        if (!c.loopback) {
            EXPECT_EQ(entry, nullptr);
            // The resolver must be asked exactly once, with the name as the caller wrote it.
            EXPECT_EQ(asked, std::vector<std::string>{c.name});
            continue;
        }
        ASSERT_NE(entry, nullptr);
        ws::in_addr addr{};
        std::memcpy(&addr.s_addr, entry->h_addr_list[0], 4);
        EXPECT_STREQ(ws::inet_ntoa(addr), "127.0.0.1");
        EXPECT_TRUE(asked.empty());
    }
}

TEST_F(Winsock, InetNtoaIsPerThread)
{
    ws::in_addr a{inet_addr("1.2.3.4")}, b{inet_addr("5.6.7.8")};
    // The result points into a buffer owned by the function, and a later call on the same thread
    // may overwrite it.
    char* mine = ws::inet_ntoa(a);
    std::thread([&] { ws::inet_ntoa(b); }).join();
    EXPECT_STREQ(mine, "1.2.3.4");
}

// ---------------------------------------------------------------- fuzz findings
