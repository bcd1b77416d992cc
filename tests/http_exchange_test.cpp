// The HTTP layer's record of each exchange, as its observer receives it:
// every redirect hop on its own, the bytes as they went over the wire, the
// final answer after interim ones, the task's tag, and nothing at all while
// no observer is installed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ScriptedHttpServer.h"
#include "TestSupport.h"
#include "port/http_exchange.h"
#include "port/internet_handle.h"
#include "port/sync.h"
#include "port/wininet.h"

using shdtest::Reply;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Pair;

namespace {

// WinINet does not tell which local port a connection took.
#ifdef _WIN32
constexpr bool kLocalPortKnown = false;
#else
constexpr bool kLocalPortKnown = true;
#endif

// Fixture shared by the tests below: SetUp installs an observer that stores each record it is
// given, Fetch makes one request and returns its error code, and Records hands the stored records
// to the checks. A test that needs other time-outs calls SetHttpSettings again before it fetches.
class HttpExchangeTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Milliseconds: the second value is the receive time-out. The deadline would be a third
        // value and is left out here.
        port::SetHttpSettings({5000, 10000});
        // The callback captures this, so it may stay installed only as long as the fixture lives.
        // The lock lets a record arrive on a thread other than the test's own.
        port::SetHttpExchangeObserver([this](const port::HttpExchangeRecord& record) {
            std::lock_guard<std::mutex> lock(m_mtx);
            m_vecRecords.push_back(record);
        });
    }
    void TearDown() override
    {
        // Must happen here, before the members are destroyed: an exchange reported later would
        // otherwise push into a vector that no longer exists. gtest runs TearDown after a failed
        // ASSERT too.
        port::SetHttpExchangeObserver(nullptr);
        // The settings outlive the fixture, so the short time-outs some tests choose would
        // otherwise carry over into the next test.
        port::SetHttpSettings({});
    }

    // The downloader's calls: "Orvantel", "Get", no headers of its own.
    static DWORD Fetch(const std::string& strHost, INTERNET_PORT wPort, const std::wstring& strPath)
    {
        // The agent name is what the first test expects back as the User-Agent header. The three
        // wrappers are destroyed in reverse order, so the request goes before its connection and
        // the connection before its session.
        CInternetHandle session(InternetOpenW(L"Orvantel", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
        CInternetHandle connect(InternetConnectW(session.Get(), shdtest::Wide(strHost).c_str(), wPort, nullptr, nullptr,
                                                 INTERNET_SERVICE_HTTP, 0, 0));
        CInternetHandle request(
            HttpOpenRequestW(connect.Get(), L"Get", strPath.c_str(), nullptr, nullptr, nullptr, 0, 0));
        // The result is computed before the wrappers are destroyed, so whatever their clean-up
        // does to the thread's last error cannot change the code returned.
        return port::SendHttpRequest(session.Get(), connect.Get(), request) ? 0 : GetLastError();
    }

    // Returns a copy taken under the lock, so the checks work on a fixed snapshot. Call it after
    // Fetch has returned; records that come later are not in the copy.
    std::vector<port::HttpExchangeRecord> Records()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vecRecords;
    }

    // Declared before the server, so it is set up first and undone last. The tests compare the
    // address and port of the peer with the scripted server's own, which a proxy taken from the
    // environment would upset.
    shdtest::CScopedEnv m_env{{"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}};
    shdtest::ScriptedHttpServer m_server;
    // Guards m_vecRecords, also where a test clears it between cases.
    std::mutex m_mtx;
    std::vector<port::HttpExchangeRecord> m_vecRecords;
};

TEST_F(HttpExchangeTest, EachHopIsAnExchangeWithWhatWasSentAndWhatCameBack)
{
    // The redirect's Location is relative on purpose: the record must give it resolved against the
    // request's URL.
    m_server.SetHandler([](const shdtest::Request& r) {
        if (r.target == "/start") {
            return Reply::Http(302, {{"Location", "/final?x=1"}, {"X-First", "1"}});
        }
        // Written out raw because it needs an interim answer, a reason phrase of its own, and the
        // lone byte E9, which is not valid UTF-8 and so shows whether header values are kept byte
        // for byte.
        return Reply::Raw(
            "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
            "HTTP/1.1 200 Fine Thanks\r\nX-Final: yes\r\nX-Bytes: caf\xE9\r\nContent-Length: 0\r\n\r\n");
    });
    // Only the address matters: it gives the tag a pointer that nothing else shares. The value is
    // not read.
    int nTag = 0;
    {
        // The scope has to enclose the whole Fetch, since both hops are expected to carry this
        // tag.
        const port::CHttpExchangeTagScope tag(port::HttpExchangeTag{&nTag, 7});
        ASSERT_EQ(Fetch("127.0.0.1", static_cast<INTERNET_PORT>(m_server.Port()), L"/start"), 0u);
    }
    const std::vector<port::HttpExchangeRecord> vecRecords = Records();
    // Two records for two hops: the 100 answer adds none. Both sizes are asserted because the loop
    // uses one index for both lists.
    ASSERT_EQ(vecRecords.size(), 2u);
    const std::vector<shdtest::Request> vecSeen = m_server.Requests();
    ASSERT_EQ(vecSeen.size(), 2u);
    const std::string strBase = "http://127.0.0.1:" + std::to_string(m_server.Port());
    for (std::size_t i = 0; i < vecRecords.size(); ++i) {
        const port::HttpExchangeRecord& record = vecRecords[i];
        // The request as it went over the wire: "Get" as the caller wrote it
        // on Linux, WinINet's "GET" on Windows.
        const shdtest::Request& seen = vecSeen[i];
        EXPECT_EQ(record.strMethod, seen.verb);
        EXPECT_EQ(record.strRequestLine, seen.verb + " " + seen.target + " " + seen.version);
        EXPECT_EQ(record.strHttpVersion, seen.version);
        EXPECT_EQ(record.vecRequestHeaders, seen.headers);
        EXPECT_EQ(record.tag, (port::HttpExchangeTag{&nTag, 7}));
        EXPECT_EQ(record.dwError, 0u);
        // The port belongs in the Host value because it is not HTTP's default port.
        EXPECT_THAT(record.vecRequestHeaders, Contains(Pair("Host", "127.0.0.1:" + std::to_string(m_server.Port()))));
        EXPECT_THAT(record.vecRequestHeaders, Contains(Pair("User-Agent", "Orvantel")));
        EXPECT_EQ(record.strServerAddress, "127.0.0.1");
        EXPECT_EQ(record.nServerPort, static_cast<long>(m_server.Port()));
        if (kLocalPortKnown) {
            EXPECT_NE(record.nLocalPort, 0);
        }
        // Zero is accepted, as an answer over loopback can come within the clock's resolution.
        EXPECT_GE(record.llWaitUs, 0);
        EXPECT_GT(record.llRequestHeaderBytes, 0);
    }
    EXPECT_EQ(vecSeen[0].target, "/start");
    EXPECT_EQ(vecRecords[0].strUrl, strBase + "/start");
    EXPECT_EQ(vecRecords[0].nStatus, 302);
    EXPECT_EQ(vecRecords[0].strRedirectUrl, strBase + "/final?x=1");
    EXPECT_THAT(vecRecords[0].vecResponseHeaders, Contains(Pair("X-First", "1")));

    const port::HttpExchangeRecord& final = vecRecords[1];
    EXPECT_EQ(vecSeen[1].target, "/final?x=1");
    EXPECT_EQ(final.strUrl, strBase + "/final?x=1");
    EXPECT_EQ(final.nStatus, 200);
    EXPECT_EQ(final.strStatusLine, "HTTP/1.1 200 Fine Thanks");
    EXPECT_EQ(final.strStatusText, "Fine Thanks");
    EXPECT_EQ(final.strResponseVersion, "HTTP/1.1");
    EXPECT_EQ(final.strRedirectUrl, "");
    // The interim answer is not the answer; the bytes are as they came.
    EXPECT_EQ(final.vecResponseHeaders,
              (port::HttpHeaderFields{{"X-Final", "yes"}, {"X-Bytes", "caf\xE9"}, {"Content-Length", "0"}}));
    // Counts the final block alone, line ends and blank line included: 26 + 14 + 15 + 19 + 2 = 76
    // bytes. Adding the interim block's 39 would give 115.
    EXPECT_EQ(final.llResponseHeaderBytes,
              static_cast<std::int64_t>(std::string("HTTP/1.1 200 Fine Thanks\r\nX-Final: yes\r\nX-Bytes: caf\xE9\r\n"
                                                    "Content-Length: 0\r\n\r\n")
                                            .size()));
}

TEST_F(HttpExchangeTest, AnExchangeWithoutAnAnswerCarriesItsError)
{
    // Under Wine the deadline's close ends a blocked receive only at the
    // receive time-out: it is kept short, well past the deadline.
    constexpr DWORD kDeadlineMs = 300;
    // The deadline of 300 ms runs out before the receive time-out of 2000 ms, so the silent case
    // ends by the deadline.
    port::SetHttpSettings({5000, 2000, kDeadlineMs});
    shdtest::RefusingPort refusing;
    m_server.SetDefault(Reply().Silence());
    struct Case {
        const char* pszName;
        unsigned uPort;
        DWORD dwError;
        bool bSent;  // the request went out before the exchange failed
    };
    const Case aCases[] = {
        {"refused", refusing.Port(), ERROR_INTERNET_CANNOT_CONNECT, false},
        {"silent past the deadline", m_server.Port(), ERROR_INTERNET_TIMEOUT, true},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            // The cases share one fixture, so without this the second would find two records and
            // fail the size check.
            m_vecRecords.clear();
        }
        EXPECT_EQ(Fetch("127.0.0.1", static_cast<INTERNET_PORT>(c.uPort), L"/"), c.dwError);
        const std::vector<port::HttpExchangeRecord> vecRecords = Records();
        ASSERT_EQ(vecRecords.size(), 1u);
        const port::HttpExchangeRecord& record = vecRecords[0];
        EXPECT_EQ(record.nStatus, 0);
        EXPECT_EQ(record.dwError, c.dwError);
        EXPECT_TRUE(record.strStatusLine.empty());
        EXPECT_TRUE(record.vecResponseHeaders.empty());
        // -1 means that no header block was received, which keeps it apart from a real count.
        EXPECT_EQ(record.llResponseHeaderBytes, -1);
        // No tag scope is open here, so the record holds the default tag.
        EXPECT_EQ(record.tag, port::HttpExchangeTag{});
        EXPECT_EQ(record.strUrl, "http://127.0.0.1:" + std::to_string(c.uPort) + "/");
        if (c.bSent) {
            // Only the part after the method is compared, since its letter case differs between
            // the systems.
            EXPECT_THAT(record.strRequestLine, HasSubstr(" / HTTP/1.1"));
            EXPECT_GT(record.llRequestHeaderBytes, 0);
            EXPECT_EQ(record.strServerAddress, "127.0.0.1");
        } else {
            // A refused connection leaves nothing to report: no request line, no byte count and no
            // peer address.
            EXPECT_EQ(record.strRequestLine, "");
            EXPECT_EQ(record.llRequestHeaderBytes, -1);
            EXPECT_EQ(record.strServerAddress, "");
        }
    }
    EXPECT_EQ(std::string(port::HttpErrorName(ERROR_INTERNET_CANNOT_CONNECT)), "ERROR_INTERNET_CANNOT_CONNECT");
}

// Only a header block ended by its blank line is an answer, however the
// connection ends after it; both systems judge the same bytes alike.
TEST_F(HttpExchangeTest, AnAnswerWhoseHeaderBlockNeverEndedIsNone)
{
    using namespace std::chrono_literals;
    // Holds a status line and one whole header line but no blank line, so each case decides how,
    // or whether, the block ends.
    const std::string kStatus = "HTTP/1.1 200 OK\r\nResult-Num: 1\r\n";
    struct Case {
        const char* pszName;
        Reply reply;
        DWORD dwError;
    };
    // The first five cases lack the blank line and fail, even where a complete 200 status line
    // arrived. The last five have it and succeed whatever follows: a body with 3 of its 10 bytes
    // is no error, and text that looks like a second answer is body, as no length was stated. The
    // 50 ms pause before a reset gives the client time to read what was sent, because a reset can
    // discard data still unread.
    const Case aCases[] = {
        {"closed before the blank line", Reply::Raw(kStatus + "Room-Id: 7\r\n"), ERROR_INTERNET_CONNECTION_ABORTED},
        {"reset before the blank line", Reply().Send(kStatus).Reset(), ERROR_INTERNET_CONNECTION_ABORTED},
        {"reset a while after the last line", Reply().Send(kStatus).Delay(50ms).Reset(),
         ERROR_INTERNET_CONNECTION_ABORTED},
        {"closed inside a line", Reply::Raw(kStatus + "Room-Id: 7"), ERROR_INTERNET_CONNECTION_ABORTED},
        {"closed after an interim answer", Reply::Raw("HTTP/1.1 100 Continue\r\n\r\n" + kStatus),
         ERROR_INTERNET_CONNECTION_ABORTED},
        {"whole, then closed", Reply::Raw(kStatus + "\r\n"), 0},
        {"whole with bare line ends, then closed", Reply::Raw("HTTP/1.1 200 OK\nResult-Num: 1\n\n"), 0},
        {"whole, then reset", Reply().Send(kStatus + "\r\n").Delay(50ms).Reset(), 0},
        {"whole, its body cut", Reply::Raw(kStatus + "Content-Length: 10\r\n\r\nabc"), 0},
        {"whole, its body running to the close", Reply::Raw(kStatus + "\r\nHTTP/1.1 200 OK\r\nX"), 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            m_vecRecords.clear();
        }
        m_server.Enqueue(c.reply);
        EXPECT_EQ(Fetch("127.0.0.1", static_cast<INTERNET_PORT>(m_server.Port()), L"/"), c.dwError);
        const std::vector<port::HttpExchangeRecord> vecRecords = Records();
        ASSERT_EQ(vecRecords.size(), 1u);
        EXPECT_EQ(vecRecords[0].dwError, c.dwError);
        // An unfinished block reports status 0, although its status line said 200.
        EXPECT_EQ(vecRecords[0].nStatus, c.dwError == 0 ? 200 : 0);
        if (c.dwError != 0) {
            EXPECT_TRUE(vecRecords[0].vecResponseHeaders.empty());
            EXPECT_EQ(vecRecords[0].llResponseHeaderBytes, -1);
        }
    }
}

TEST_F(HttpExchangeTest, AnUnfinishedAnswerAfterARedirectIsNone)
{
    m_server.SetHandler([](const shdtest::Request& r) {
        if (r.target == "/start") {
            return Reply::Http(302, {{"Location", "/final"}});
        }
        return Reply::Raw("HTTP/1.1 200 OK\r\nResult-Num: 1\r\n");
    });
    // Fetch returns the error of the last hop; the redirect before it succeeded.
    EXPECT_EQ(Fetch("127.0.0.1", static_cast<INTERNET_PORT>(m_server.Port()), L"/start"),
              static_cast<DWORD>(ERROR_INTERNET_CONNECTION_ABORTED));
    const std::vector<port::HttpExchangeRecord> vecRecords = Records();
    ASSERT_EQ(vecRecords.size(), 2u);
    EXPECT_EQ(vecRecords[0].nStatus, 302);
    // Neither the 302 of the hop before nor the 200 of the unfinished block may show up here.
    EXPECT_EQ(vecRecords[1].nStatus, 0);
    EXPECT_EQ(vecRecords[1].dwError, static_cast<DWORD>(ERROR_INTERNET_CONNECTION_ABORTED));
}

TEST_F(HttpExchangeTest, ASilentServerShowsAsTheWaitItCaused)
{
    // The receive time-out ends the exchange (the deadline is far off): the
    // record's phases must hold that second, the wait most of all.
    constexpr DWORD kReceiveMs = 1000;
    port::SetHttpSettings({5000, kReceiveMs});
    m_server.SetDefault(Reply().Silence());
    EXPECT_NE(Fetch("127.0.0.1", static_cast<INTERNET_PORT>(m_server.Port()), L"/"), 0u);
    const std::vector<port::HttpExchangeRecord> vecRecords = Records();
    ASSERT_EQ(vecRecords.size(), 1u);
    const port::HttpExchangeRecord& record = vecRecords[0];
    EXPECT_NE(record.dwError, 0u);
    // A floor that a wait cut off at the request's sending cannot reach.
    constexpr std::int64_t kFloorUs = (kReceiveMs - 200) * 1000;
    // The floor is (1000 - 200) * 1000 = 800000 microseconds, which leaves 200 ms of slack for
    // timers that fire early.
    EXPECT_GE(record.llWaitUs, kFloorUs);
    std::int64_t llTotalUs = 0;
    for (const std::int64_t llUs :
         {record.llDnsUs, record.llConnectUs, record.llSendUs, record.llWaitUs, record.llReceiveUs}) {
        // A negative phase counts as zero, so that a phase without a measured time does not lower
        // the sum.
        llTotalUs += std::max<std::int64_t>(llUs, 0);
    }
    EXPECT_GE(llTotalUs, kFloorUs);
    EXPECT_GE(record.llSendUs, 0);
}

TEST_F(HttpExchangeTest, NothingIsToldWithoutAnObserver)
{
    // Takes away the observer that SetUp installed; TearDown clearing it once more changes
    // nothing.
    port::SetHttpExchangeObserver(nullptr);
    EXPECT_FALSE(port::IsHttpExchangeObserved());
    m_server.SetDefault(Reply::Http(200, {}));
    EXPECT_EQ(Fetch("127.0.0.1", static_cast<INTERNET_PORT>(m_server.Port()), L"/"), 0u);
    // Proves that the exchange did take place, so the empty list below comes from the missing
    // observer and not from a request that was not sent.
    EXPECT_EQ(m_server.RequestCount(), 1u);
    EXPECT_TRUE(Records().empty());
}

}  // namespace
