// The HTTP layer's record of each exchange, as its observer receives it:
// every redirect hop on its own, the bytes as they went over the wire, the
// final answer after interim ones, the task's tag, and nothing at all while
// no observer is installed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

class HttpExchangeTest : public testing::Test {
protected:
    void SetUp() override
    {
        port::SetHttpSettings({5000, 10000});
        port::SetHttpExchangeObserver([this](const port::HttpExchangeRecord& record) {
            std::lock_guard<std::mutex> lock(m_mtx);
            m_vecRecords.push_back(record);
        });
    }
    void TearDown() override
    {
        port::SetHttpExchangeObserver(nullptr);
        port::SetHttpSettings({});
    }

    // The downloader's calls: "Orvantel", "Get", no headers of its own.
    static DWORD Fetch(const std::string& strHost, INTERNET_PORT wPort, const std::wstring& strPath)
    {
        CInternetHandle session(InternetOpenW(L"Orvantel", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
        CInternetHandle connect(InternetConnectW(session.Get(), shdtest::Wide(strHost).c_str(), wPort, nullptr, nullptr,
                                                 INTERNET_SERVICE_HTTP, 0, 0));
        CInternetHandle request(
            HttpOpenRequestW(connect.Get(), L"Get", strPath.c_str(), nullptr, nullptr, nullptr, 0, 0));
        return HttpSendRequestW(request.Get(), nullptr, 0, nullptr, 0) ? 0 : GetLastError();
    }

    std::vector<port::HttpExchangeRecord> Records()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vecRecords;
    }

    shdtest::CScopedEnv m_env{{"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}};
    shdtest::ScriptedHttpServer m_server;
    std::mutex m_mtx;
    std::vector<port::HttpExchangeRecord> m_vecRecords;
};

TEST_F(HttpExchangeTest, EachHopIsAnExchangeWithWhatWasSentAndWhatCameBack)
{
    m_server.SetHandler([](const shdtest::Request& r) {
        if (r.target == "/start") {
            return Reply::Http(302, {{"Location", "/final?x=1"}, {"X-First", "1"}});
        }
        return Reply::Raw(
            "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
            "HTTP/1.1 200 Fine Thanks\r\nX-Final: yes\r\nX-Bytes: caf\xE9\r\nContent-Length: 0\r\n\r\n");
    });
    int nTag = 0;
    {
        const port::CHttpExchangeTagScope tag(port::HttpExchangeTag{&nTag, 7});
        ASSERT_EQ(Fetch("127.0.0.1", static_cast<INTERNET_PORT>(m_server.Port()), L"/start"), 0u);
    }
    const std::vector<port::HttpExchangeRecord> vecRecords = Records();
    ASSERT_EQ(vecRecords.size(), 2u);
    const std::string strBase = "http://127.0.0.1:" + std::to_string(m_server.Port());
    for (const port::HttpExchangeRecord& record : vecRecords) {
        EXPECT_EQ(record.tag, (port::HttpExchangeTag{&nTag, 7}));
        EXPECT_EQ(record.strMethod, "Get");
        EXPECT_EQ(record.dwError, 0u);
        EXPECT_THAT(record.vecRequestHeaders, Contains(Pair("Host", "127.0.0.1:" + std::to_string(m_server.Port()))));
        EXPECT_THAT(record.vecRequestHeaders, Contains(Pair("User-Agent", "Orvantel")));
        EXPECT_EQ(record.strServerAddress, "127.0.0.1");
        EXPECT_EQ(record.nServerPort, static_cast<long>(m_server.Port()));
        EXPECT_NE(record.nLocalPort, 0);
        EXPECT_GE(record.llWaitUs, 0);
        EXPECT_GT(record.llRequestHeaderBytes, 0);
    }
    EXPECT_EQ(vecRecords[0].strUrl, strBase + "/start");
    EXPECT_EQ(vecRecords[0].strRequestLine, "Get /start HTTP/1.1");
    EXPECT_EQ(vecRecords[0].nStatus, 302);
    EXPECT_EQ(vecRecords[0].strRedirectUrl, strBase + "/final?x=1");
    EXPECT_THAT(vecRecords[0].vecResponseHeaders, Contains(Pair("X-First", "1")));

    const port::HttpExchangeRecord& final = vecRecords[1];
    EXPECT_EQ(final.strRequestLine, "Get /final?x=1 HTTP/1.1");
    EXPECT_EQ(final.nStatus, 200);
    EXPECT_EQ(final.strStatusLine, "HTTP/1.1 200 Fine Thanks");
    EXPECT_EQ(final.strStatusText, "Fine Thanks");
    EXPECT_EQ(final.strResponseVersion, "HTTP/1.1");
    EXPECT_EQ(final.strRedirectUrl, "");
    // The interim answer is not the answer; the bytes are as they came.
    EXPECT_EQ(final.vecResponseHeaders,
              (port::HttpHeaderFields{{"X-Final", "yes"}, {"X-Bytes", "caf\xE9"}, {"Content-Length", "0"}}));
    EXPECT_EQ(final.llResponseHeaderBytes,
              static_cast<std::int64_t>(std::string("HTTP/1.1 200 Fine Thanks\r\nX-Final: yes\r\nX-Bytes: caf\xE9\r\n"
                                                    "Content-Length: 0\r\n\r\n")
                                            .size()));
}

TEST_F(HttpExchangeTest, AnExchangeWithoutAnAnswerCarriesItsErrorAndNothingIsToldWithoutAnObserver)
{
    shdtest::RefusingPort refusing;
    EXPECT_EQ(Fetch("127.0.0.1", static_cast<INTERNET_PORT>(refusing.Port()), L"/"), ERROR_INTERNET_CANNOT_CONNECT);
    std::vector<port::HttpExchangeRecord> vecRecords = Records();
    ASSERT_EQ(vecRecords.size(), 1u);
    EXPECT_EQ(vecRecords[0].nStatus, 0);
    EXPECT_EQ(vecRecords[0].dwError, ERROR_INTERNET_CANNOT_CONNECT);
    EXPECT_EQ(std::string(port::HttpErrorName(vecRecords[0].dwError)), "ERROR_INTERNET_CANNOT_CONNECT");
    EXPECT_TRUE(vecRecords[0].strStatusLine.empty());
    EXPECT_EQ(vecRecords[0].tag, port::HttpExchangeTag{});

    port::SetHttpExchangeObserver(nullptr);
    EXPECT_FALSE(port::IsHttpExchangeObserved());
    m_server.SetDefault(Reply::Http(200, {}));
    EXPECT_EQ(Fetch("127.0.0.1", static_cast<INTERNET_PORT>(m_server.Port()), L"/"), 0u);
    EXPECT_EQ(Records().size(), 1u);
}

}  // namespace
