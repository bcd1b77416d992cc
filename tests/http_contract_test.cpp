// What the downloader relies on of the HTTP calls, on both systems: the
// request as it goes out, HttpQueryInfoW's contract, the failures and their
// codes, the deadline, redirects and the bounds. The Linux half's own parts
// (its URL cracking, look-ups, proxies and handle table) are port_http_test's.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DownloadCall.h"
#include "ScriptedHttpServer.h"
#include "Systems.h"
#include "TestSupport.h"
#include "port/answer_fields.h"
#include "port/codepage.h"
#include "port/http_exchange.h"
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
using shdtest::QueryResult;

// The fields of a sent request's final answer, in one walk.
port::HttpHeaderFields AnswerFields(HINTERNET hRequest)
{
    port::HttpHeaderFields vecFields;
    const auto collect = [](void* pFields, std::string_view strName, std::string_view strValue) {
        static_cast<port::HttpHeaderFields*>(pFields)->emplace_back(strName, strValue);
    };
    EXPECT_TRUE(port::ForEachAnswerField(hRequest, collect, &vecFields)) << GetLastError();
    return vecFields;
}

class HttpContract : public shdtest::CHttpCallTest {};

}  // namespace

TEST_F(HttpContract, SendsTheVerbTargetAndAgentAsGiven)
{
    m_server.Enqueue(Reply::Http(200, shdtest::RoomListHeaders()));
    const std::string target = "/?cmd=GetRoomUserList&roomtype=1&roomid=0&gameid=2104833&groupid=1";
    CDownloadCall call(m_server.Url(target));
    ASSERT_TRUE(call.m_bSent) << call.m_dwError;

    ASSERT_EQ(m_server.RequestCount(), 1u);
    shdtest::Request request = m_server.Requests()[0];
    EXPECT_EQ(request.verb, "Get");
    EXPECT_EQ(request.target, target);
    EXPECT_EQ(request.version, "HTTP/1.1");
    EXPECT_EQ(request.Header("User-Agent"), "Orvantel");
    EXPECT_EQ(request.Header("Host"), m_server.Address());
    EXPECT_EQ(QueryHeader(call.m_hRequest, L"Result-Uin-List").value, L"10001+10002+10003");
}

TEST_F(HttpContract, QueryInfoFollowsTheOriginalContract)
{
    m_server.Enqueue(Reply::Http(404, {
                                          {"Result-Num", "3"},
                                          {"X-Dup", "first"},
                                          {"x-dup", "second"},
                                          {"X-Utf8", "\xE5\xB0\x8F\xE6\x98\x8E"},
                                          {"X-127", std::string(127, 'a')},
                                          {"X-128", std::string(128, 'b')},
                                          {"X-Empty", ""},
                                      }));
    CDownloadCall call(m_server.Url("/"));
    ASSERT_TRUE(call.m_bSent) << call.m_dwError;  // an error status is still an answer

    QueryResult num = QueryHeader(call.m_hRequest, L"result-NUM");
    EXPECT_TRUE(num.ok);
    EXPECT_EQ(num.value, L"3");
    EXPECT_EQ(num.length, 2u);  // bytes, terminator excluded

    EXPECT_EQ(QueryHeader(call.m_hRequest, L"X-DUP").value, L"first");
    DWORD index = 0;
    EXPECT_EQ(QueryHeader(call.m_hRequest, L"X-Dup", &index).value, L"first");
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(QueryHeader(call.m_hRequest, L"X-Dup", &index).value, L"second");
    EXPECT_EQ(index, 2u);
    QueryResult third = QueryHeader(call.m_hRequest, L"X-Dup", &index);
    EXPECT_FALSE(third.ok);
    EXPECT_EQ(third.error, ERROR_HTTP_HEADER_NOT_FOUND);

    // Each byte a character of the ANSI code page (Latin-1 on Linux, the
    // system's on Windows), so that the caller recovers the UTF-8 bytes
    // through it.
    const std::wstring strUtf8 = QueryHeader(call.m_hRequest, L"X-Utf8").value;
    char aBytes[64] = {};
    const int nBytes = WideCharToMultiByte(CP_ACP, 0, strUtf8.c_str(), static_cast<int>(strUtf8.size()), aBytes,
                                           sizeof aBytes, nullptr, nullptr);
    EXPECT_EQ(std::string(aBytes, nBytes > 0 ? static_cast<std::size_t>(nBytes) : 0), "\xE5\xB0\x8F\xE6\x98\x8E");

    QueryResult fits = QueryHeader(call.m_hRequest, L"X-127");
    EXPECT_TRUE(fits.ok);
    EXPECT_EQ(fits.value, std::wstring(127, L'a'));
    EXPECT_EQ(fits.length, 254u);
    QueryResult tooLong = QueryHeader(call.m_hRequest, L"X-128");
    EXPECT_FALSE(tooLong.ok);
    EXPECT_EQ(tooLong.error, ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(tooLong.length, 258u);
    EXPECT_TRUE(QueryHeader(call.m_hRequest, L"X-128", nullptr, 258).ok);

    QueryResult empty = QueryHeader(call.m_hRequest, L"X-Empty");
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.value, L"");
    EXPECT_EQ(empty.length, 0u);

    QueryResult absent = QueryHeader(call.m_hRequest, L"Result-RoomID");
    EXPECT_FALSE(absent.ok);
    EXPECT_EQ(absent.error, ERROR_HTTP_HEADER_NOT_FOUND);
}

// HttpQueryInfoW on Linux gives a value as the grammar took it. On Windows
// it is WinINet's own: the values the program keeps come through
// port::ForEachAnswerField instead, which is the contract both systems share.
TEST_F(HttpContract, QueryInfoValuesAreTheGrammars)
{
    if (shdtest::kWindows) {
        GTEST_SKIP() << "HttpQueryInfoW is WinINet's own: under Wine it keeps a value's trailing tab and drops a "
                        "folded line's continuation (the shared fields are AnswerFieldsComeInOneWalkAsTheyCame's)";
    }
    m_server.Enqueue(
        Reply::Raw("HTTP/1.1 200 OK\r\nX-Space:   padded value \t\r\nX-Folded: first\r\n \t second\r\n\r\n"));
    CDownloadCall call(m_server.Url("/"));
    ASSERT_TRUE(call.m_bSent) << call.m_dwError;
    EXPECT_EQ(QueryHeader(call.m_hRequest, L"X-Space").value, L"padded value");
    EXPECT_EQ(QueryHeader(call.m_hRequest, L"X-Folded").value, L"first second");
}

// Every field of the final answer in one walk, as the grammar took it: in
// order, repeats and every spelling kept, values without their surrounding
// blanks, folded lines joined, and as bytes; the same on both systems.
TEST_F(HttpContract, AnswerFieldsComeInOneWalkAsTheyCame)
{
    m_server.Enqueue(
        Reply::Raw("HTTP/1.1 404 Not Found\r\n"
                   "Result-Num: 3\r\n"
                   "X-Dup: first\r\n"
                   "x-dup:second\r\n"
                   "X-Space:   padded value \t\r\n"
                   "X-Tabs:\t\tv\t\r\n"
                   "X-Folded: first\r\n"
                   " \t second\r\n"
                   "\tthird \r\n"
                   "X-Utf8: \xE5\xB0\x8F\r\n"
                   "X-Empty:\r\n"
                   "Connection: close\r\n\r\n"));
    CDownloadCall call(m_server.Url("/"));
    ASSERT_TRUE(call.m_bSent) << call.m_dwError;
    const port::HttpHeaderFields vecExpected = {
        {"Result-Num", "3"},         {"X-Dup", "first"}, {"x-dup", "second"},
        {"X-Space", "padded value"}, {"X-Tabs", "v"},    {"X-Folded", "first second third"},
        {"X-Utf8", "\xE5\xB0\x8F"},  {"X-Empty", ""},    {"Connection", "close"},
    };
    EXPECT_EQ(AnswerFields(call.m_hRequest), vecExpected);
    // Asked again, the walk gives the same.
    EXPECT_EQ(AnswerFields(call.m_hRequest), vecExpected);
    // The walk leaves the request's queries as they were.
    EXPECT_EQ(QueryHeader(call.m_hRequest, L"x-DUP").value, L"first");

    // A request not sent has no answer; a connection or a closed request is
    // no request.
    CInternetHandle hSession(InternetOpenW(L"Orvantel", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    CInternetHandle hConnect(
        InternetConnectW(hSession.Get(), L"127.0.0.1", 80, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    CInternetHandle hRequest(HttpOpenRequestW(hConnect.Get(), L"Get", L"/", nullptr, nullptr, nullptr, 0, 0));
    port::HttpHeaderFields vecFields;
    const auto collect = [](void* pFields, std::string_view strName, std::string_view strValue) {
        static_cast<port::HttpHeaderFields*>(pFields)->emplace_back(strName, strValue);
    };
    EXPECT_FALSE(port::ForEachAnswerField(hRequest.Get(), collect, &vecFields));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    EXPECT_FALSE(port::ForEachAnswerField(hConnect.Get(), collect, &vecFields));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    const HINTERNET hClosed = hRequest.Get();
    hRequest.Reset();
    EXPECT_FALSE(port::ForEachAnswerField(hClosed, collect, &vecFields));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(vecFields.empty());
}

// On Windows the layer keeps each final answer beside WinINet's handle: it
// must go when the handle does, or every download would leave one behind.
TEST_F(HttpContract, AKeptAnswerGoesWithItsRequest)
{
#ifdef _WIN32
    const std::size_t nBefore = port::testhooks::KeptAnswerCount();
    {
        m_server.Enqueue(Reply::Http(200, {{"X-A", "1"}}));
        CDownloadCall call(m_server.Url("/"));
        ASSERT_TRUE(call.m_bSent) << call.m_dwError;
        EXPECT_EQ(port::testhooks::KeptAnswerCount(), nBefore + 1);
    }
    EXPECT_EQ(port::testhooks::KeptAnswerCount(), nBefore);
#else
    GTEST_SKIP() << "Linux keeps the answer in the request's own object, released with its handle";
#endif
}

struct FailureCase {
    const char* name;
    Reply reply;
    DWORD error;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class SendFailure : public testing::TestWithParam<FailureCase> {
protected:
    void TearDown() override { port::SetHttpSettings({}); }
};

std::string HeaderLines(std::size_t bytes)
{
    std::string lines;
    for (int i = 0; lines.size() < bytes; ++i) {
        lines += "X-Filler-" + std::to_string(i) + ": " + std::string(80, 'f') + "\r\n";
    }
    return lines;
}

const std::string kStatus = "HTTP/1.1 200 OK\r\n";

INSTANTIATE_TEST_SUITE_P(
    HttpContract, SendFailure,
    testing::Values(
        FailureCase{"SilentPeer", Reply().Silence(), ERROR_INTERNET_TIMEOUT},
        FailureCase{"SilentAfterSomeHeaders", Reply().Send(kStatus + "X-A: 1\r\n").Silence(), ERROR_INTERNET_TIMEOUT},
        FailureCase{"ClosedWithoutAByte", Reply::Raw(""), ERROR_INTERNET_CONNECTION_ABORTED},
        FailureCase{"HalfAStatusLineThenClose", Reply::Raw("HTTP/1.1 2"), ERROR_INTERNET_CONNECTION_ABORTED},
        FailureCase{"ClosedBeforeTheBlankLine", Reply::Raw(kStatus + "X-A: 1\r\n"), ERROR_INTERNET_CONNECTION_ABORTED},
        FailureCase{"ResetDuringHeaders", Reply().Send(kStatus + "X-A: 1\r\n").Reset(),
                    ERROR_INTERNET_CONNECTION_ABORTED},
        FailureCase{"NotHttpAtAll", Reply::Raw("SSH-2.0-OpenSSH_9.2\r\n\r\n"), ERROR_HTTP_INVALID_SERVER_RESPONSE},
        FailureCase{"HtmlWithoutStatusLine", Reply::Raw("<html><body>hello</body></html>\n"),
                    ERROR_HTTP_INVALID_SERVER_RESPONSE},
        FailureCase{"BadStatusCode", Reply::Raw("HTTP/1.1 2x0 OK\r\n\r\n"), ERROR_HTTP_INVALID_SERVER_RESPONSE},
        FailureCase{"HeaderBlockOverTheBound", Reply::Raw(kStatus + HeaderLines(300 * 1024) + "\r\n"),
                    ERROR_HTTP_INVALID_SERVER_RESPONSE},
        // Were the lines kept without bound this would end in the silence (12002).
        FailureCase{"EndlessHeaderBlock", Reply().Send(kStatus + HeaderLines(4 * 1024 * 1024)).Silence(),
                    ERROR_HTTP_INVALID_SERVER_RESPONSE},
        FailureCase{"OneHugeHeaderLine", Reply::Raw(kStatus + "X-Huge: " + std::string(200 * 1000, 'h') + "\r\n\r\n"),
                    ERROR_HTTP_INVALID_SERVER_RESPONSE}),
    [](const testing::TestParamInfo<FailureCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_P(SendFailure, ReportsTheOriginalCode)
{
    // Long enough that only the silent peers run into it.
    port::SetHttpSettings({5000, 1000});
    ScriptedHttpServer server;
    server.Enqueue(GetParam().reply);
    CDownloadCall call(server.Url("/"));
    EXPECT_FALSE(call.m_bSent);
    // Wine's WinINet reports a receive time-out as a connection aborted (the
    // fault matrix's departure AcceptsReadsNeverAnswers).
    const DWORD dwWant = GetParam().error == ERROR_INTERNET_TIMEOUT && shdtest::UnderWine()
                             ? static_cast<DWORD>(ERROR_INTERNET_CONNECTION_ABORTED)
                             : GetParam().error;
    EXPECT_EQ(call.m_dwError, dwWant);
}

TEST_F(HttpContract, RefusedConnectionIsCannotConnect)
{
    shdtest::RefusingPort refusing;
    CDownloadCall call("http://127.0.0.1:" + std::to_string(refusing.Port()) + "/");
    EXPECT_FALSE(call.m_bSent);
    EXPECT_EQ(call.m_dwError, ERROR_INTERNET_CANNOT_CONNECT);
}

struct DeadlineCase {
    const char* name;
    // Scripts the server and returns the target to ask for.
    std::function<std::string(ScriptedHttpServer&)> fnScript;
};

TEST_F(HttpContract, RequestDeadlineEndsAnswersThatKeepTrickling)
{
    constexpr DWORD kDeadlineMs = 1500;
    // Each gap stays far inside the receive time-out; only the deadline can end these.
    port::SetHttpSettings({5000, 5000, kDeadlineMs});
    const DeadlineCase cases[] = {
        {"status line, then a short header line every second",
         [](ScriptedHttpServer& server) {
             Reply trickle = Reply().Send(kStatus);
             for (int i = 0; i < 60; ++i) {
                 trickle.Delay(1s).Send("X-Tick: " + std::to_string(i) + "\r\n");
             }
             server.Enqueue(trickle);
             return std::string("/");
         }},
        // One deadline for the whole chain, not one per hop.
        {"redirects, each a little slow",
         [](ScriptedHttpServer& server) {
             server.SetHandler([](const shdtest::Request&) {
                 return Reply().Delay(400ms).Send("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n");
             });
             return std::string("/first");
         }},
    };
    for (const DeadlineCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        const std::string target = c.fnScript(server);
        const auto start = std::chrono::steady_clock::now();
        CDownloadCall call(server.Url(target));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(call.m_bSent);
        EXPECT_EQ(call.m_dwError, ERROR_INTERNET_TIMEOUT);
        EXPECT_GE(elapsed, std::chrono::milliseconds(kDeadlineMs));
    }
}

TEST_F(HttpContract, SlowButSteadyPeerIsNotCutOff)
{
    port::SetHttpSettings({5000, 500});
    // About 40 bytes at 100 ms each: four seconds in all, far beyond the
    // receive time-out, which bounds each wait and not the whole answer.
    m_server.Enqueue(Reply().Dribble(kStatus + "X-Slow: yes\r\n\r\n", 100ms));
    CDownloadCall call(m_server.Url("/"));
    ASSERT_TRUE(call.m_bSent) << call.m_dwError;
    EXPECT_EQ(QueryHeader(call.m_hRequest, L"X-Slow").value, L"yes");
}

TEST_F(HttpContract, BodyIsNeverRead)
{
    port::SetHttpSettings({5000, 30000});
    // A body that never comes: a send that waited for it would last until the
    // receive time-out.
    m_server.Enqueue(Reply().Send(kStatus + "Content-Length: 1000000000\r\nX-A: 1\r\n\r\n").Silence());
    auto start = std::chrono::steady_clock::now();
    CDownloadCall call(m_server.Url("/"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    ASSERT_TRUE(call.m_bSent) << call.m_dwError;
    EXPECT_EQ(QueryHeader(call.m_hRequest, L"X-A").value, L"1");
}

TEST_F(HttpContract, RedirectsAreFollowedToTheFinalAnswer)
{
    m_server.SetHandler([this](const shdtest::Request& r) {
        if (r.target == "/start") {
            return Reply::Http(302, {{"Location", "/final?x=1"}, {"X-First", "1"}});
        }
        if (r.target == "/other-host") {
            return Reply::Http(301, {{"Location", "http://localhost:" + std::to_string(m_server.Port()) + "/final"}});
        }
        if (r.target == "/loop") {
            return Reply::Http(302, {{"Location", "/loop"}});
        }
        if (r.target == "/nowhere") {
            return Reply::Http(302, {{"Location", "ftp://example.test/"}});
        }
        return Reply::Http(200, {{"X-Final", r.target}});
    });
    CDownloadCall call(m_server.Url("/start"));
    ASSERT_TRUE(call.m_bSent) << call.m_dwError;
    EXPECT_EQ(QueryHeader(call.m_hRequest, L"X-Final").value, L"/final?x=1");
    EXPECT_EQ(QueryHeader(call.m_hRequest, L"X-First").error, ERROR_HTTP_HEADER_NOT_FOUND);
    auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].verb, "Get");
    EXPECT_EQ(requests[1].Header("User-Agent"), "Orvantel");

    CDownloadCall moved(m_server.Url("/other-host"));
    ASSERT_TRUE(moved.m_bSent) << moved.m_dwError;
    EXPECT_EQ(QueryHeader(moved.m_hRequest, L"X-Final").value, L"/final");

    CDownloadCall loop(m_server.Url("/loop"));
    EXPECT_FALSE(loop.m_bSent);
    EXPECT_EQ(loop.m_dwError, ERROR_HTTP_REDIRECT_FAILED);
    CDownloadCall nowhere(m_server.Url("/nowhere"));
    EXPECT_FALSE(nowhere.m_bSent);
    EXPECT_EQ(nowhere.m_dwError, ERROR_HTTP_REDIRECT_FAILED);
}

TEST_F(HttpContract, LargeAndUnusualHeaderBlocksWithinTheBound)
{
    std::string lines;
    for (int i = 0; i < 10000; ++i) {
        lines += "X-" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    }
    m_server.Enqueue(Reply::Raw("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" + kStatus + lines +
                                "X-Folded: first\r\n  second\r\n\r\n"));
    CDownloadCall call(m_server.Url("/"));
    ASSERT_TRUE(call.m_bSent) << call.m_dwError;
    EXPECT_EQ(QueryHeader(call.m_hRequest, L"X-9999").value, L"v9999");
    EXPECT_FALSE(QueryHeader(call.m_hRequest, L"X-Interim").ok);
    // The fields the program keeps: every line, the interim answer's none.
    const port::HttpHeaderFields vecFields = AnswerFields(call.m_hRequest);
    ASSERT_EQ(vecFields.size(), 10001u);
    EXPECT_EQ(vecFields.front(), (std::pair<std::string, std::string>("X-0", "v0")));
    EXPECT_EQ(vecFields.back(), (std::pair<std::string, std::string>("X-Folded", "first second")));
}

TEST_F(HttpContract, ConcurrentRequestsEachGetTheirOwnAnswer)
{
    m_server.SetHandler([](const shdtest::Request& r) {
        return Reply().Delay(50ms).Send("HTTP/1.1 200 OK\r\nX-Target: " + r.target + "\r\n\r\n");
    });
    std::vector<std::wstring> values(5);
    std::vector<std::thread> workers;
    for (size_t i = 0; i < 5; ++i) {
        workers.emplace_back([&, i] {
            CDownloadCall call(m_server.Url("/task" + std::to_string(i)));
            if (call.m_bSent) {
                values[i] = QueryHeader(call.m_hRequest, L"X-Target").value;
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(values[i], Wide("/task" + std::to_string(i)));
    }
}

TEST_F(HttpContract, NulOrALowStatusCodeIsNoHttpAnswer)
{
    // The header parser refuses both of itself; on the wire the answer must
    // fail as bytes that are not HTTP, not pass with a value cut at the NUL.
    using namespace std::string_literals;
    for (const std::string& raw :
         {kStatus + "Result-Num: 3\0 9\r\n\r\n"s, "HTTP/1.1 020 OK\r\nResult-Num: 3\r\n\r\n"s}) {
        ScriptedHttpServer server;
        server.Enqueue(Reply::Raw(raw));
        CDownloadCall call(server.Url("/"));
        EXPECT_FALSE(call.m_bSent);
        EXPECT_EQ(call.m_dwError, ERROR_HTTP_INVALID_SERVER_RESPONSE);
    }
}
