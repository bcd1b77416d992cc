// The room user list service against a scripted game proxy server on
// loopback: requests and their refusals, the table of pending requests and its
// sink references, the poll timer, and the parsing of the nine headers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CSimpleHttpDownloaderMgr.h"
#include "FakeCallbackSink.h"
#include "MessagePump.h"
#include "ScriptedHttpServer.h"
#include "TestSupport.h"
#include "ZRCommon.h"
#include "port/http_hooks.h"
#include "port/message.h"
#include "port/thread.h"
#include "port/winsock.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

namespace {

const std::string kRoomListTarget = "/?cmd=GetRoomUserList&roomtype=1&roomid=0&gameid=2104833&groupid=1";

// What a requester saw of one answer, copied while the record was lent to it.
struct Answer {
    LONG nCode = 0;
    bool bHasRecord = false;
    DWORD dwNum = 0xFFFFFFFF;
    bool bHasArray = false;
    std::vector<std::pair<DWORD, std::wstring>> vecUsers;
    DWORD dwNext = 0xFFFFFFFF;
    size_t nTimersDuringCall = 0;
};

// Copies every answer while the record is lent to it.
class CRecordingSink final : public shdtest::CFakeCallbackSink {
public:
    HRESULT OnCallback(LONG nCode, IZRData* pData) override
    {
        Answer answer;
        answer.nCode = nCode;
        answer.nTimersDuringCall = Util::Test::TimerCount();
        if (pData) {
            answer.bHasRecord = true;
            pData->GetDWord(CZRBSTR(L"Result-Num"), &answer.dwNum);
            pData->GetDWord(CZRBSTR(L"Result-nextRequestTime"), &answer.dwNext);
            IZRData* pArray = nullptr;
            pData->GetArray(CZRBSTR(L"Result_UseList"), &pArray);
            if (pArray) {
                answer.bHasArray = true;
                DWORD dwCount = 0;
                pArray->GetCount(&dwCount);
                for (DWORD i = 0; i < dwCount; ++i) {
                    IZRData* pItem = nullptr;
                    pArray->GetItem(i, &pItem);
                    if (!pItem) {
                        continue;
                    }
                    DWORD dwUserID = 0xFFFFFFFF;
                    BSTR bstrName = nullptr;
                    pItem->GetDWord(CZRBSTR(L"SHD_USERID"), &dwUserID);
                    pItem->GetString(CZRBSTR(L"SHD_USERNAME"), &bstrName);
                    answer.vecUsers.emplace_back(dwUserID, bstrName ? bstrName : L"<none>");
                    pItem->Release();
                }
                pArray->Release();
            }
        }
        m_vecAnswers.push_back(std::move(answer));
        if (m_fnOnAnswer) {
            m_fnOnAnswer();
        }
        return 0;
    }

    std::vector<Answer> m_vecAnswers;
    std::function<void()> m_fnOnAnswer;
};

using shdtest::PumpUntil;

// The proxy settings, the resolver seam and the task counter are
// process-wide: each test gets them back as it found them.
class RoomListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dwSavedCounter = CSimpleHttpDownloader::TaskIndexCounterForTest();
        CSimpleHttpDownloader::SetTaskIndexCounterForTest(1);
        // Loopback traffic must not go through a configured HTTP proxy.
        setenv("no_proxy", "127.0.0.1,localhost", 1);
        setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        setenv("SHD_PROXY_HOST", ("localhost:" + std::to_string(m_server.Port())).c_str(), 1);
        m_server.SetDefault(shdtest::Reply::Http(200, shdtest::RoomListHeaders()));
    }

    void TearDown() override
    {
        port::testhooks::SetResolver({});
        CSimpleHttpDownloader::SetTaskIndexCounterForTest(m_dwSavedCounter);
        shdtest::DrainPostedMessages();
    }

    bool PumpUntilAnswers(size_t n, std::chrono::milliseconds limit = 20s)
    {
        return PumpUntil([&] { return m_sink.m_vecAnswers.size() >= n; }, limit);
    }

    shdtest::CScopedEnv m_env{{"no_proxy", "NO_PROXY", "SHD_PROXY_HOST"}};
    shdtest::ScriptedHttpServer m_server;
    CRecordingSink m_sink;

private:
    DWORD m_dwSavedCounter = 1;
};

TEST_F(RoomListTest, AnswerCarriesTheRoomAndTheRequestAddressesTheServerByNumber)
{
    {
        CSimpleHttpDownloaderMgr mgr;
        ASSERT_EQ(mgr.QueryRoomUserList(&m_sink), S_OK);
        EXPECT_TRUE(m_sink.m_vecAnswers.empty()) << "an answer never comes from inside the request";
        EXPECT_THAT(Util::Test::TimerPeriods(), ElementsAre(500u)) << "polled every half second";
        ASSERT_TRUE(PumpUntilAnswers(1));

        const Answer& answer = m_sink.m_vecAnswers[0];
        EXPECT_EQ(answer.nCode, ROOMLIST_CB_RESULT);
        EXPECT_EQ(answer.dwNum, 3u);
        EXPECT_THAT(answer.vecUsers, ElementsAre(Pair(10001u, L"alice"), Pair(10002u, L"bob"), Pair(10003u, L"小明")));
        EXPECT_EQ(Util::Test::TimerCount(), 0u);
        EXPECT_EQ(m_sink.m_lRef, 1);

        // The answered task's headers left the store with the answer: a later
        // task on the same index must not find them.
        CSimpleHttpDownloader& downloader = mgr.DownloaderForTest();
        const DWORD dwAnswered = CSimpleHttpDownloader::TaskIndexCounterForTest();
        for (const wchar_t* pszName : g_szQueryName) {
            EXPECT_EQ(downloader.GetResult(dwAnswered, pszName), L"") << pszName;
        }
        EXPECT_TRUE(downloader.ResultIndexForTest().empty());
    }

    const std::vector<shdtest::Request> requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].verb, "Get");
    EXPECT_EQ(requests[0].target, kRoomListTarget);
    // "localhost" was resolved by the service: the URL names the dotted address.
    EXPECT_EQ(requests[0].Header("Host"), m_server.Address());
}

TEST_F(RoomListTest, TickWithAnotherIdentifierChangesNothing)
{
    CSimpleHttpDownloaderMgr mgr;
    ASSERT_EQ(mgr.QueryRoomUserList(&m_sink), S_OK);
    // Once the worker has returned, its completion is waiting.
    ASSERT_TRUE(port::WaitForWorkerThreads(20000));

    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(mgr.OnPollTimer(1), 0);
    }
    EXPECT_TRUE(m_sink.m_vecAnswers.empty());
    EXPECT_EQ(Util::Test::TimerCount(), 1u);
    EXPECT_EQ(m_sink.m_lRef, 2);

    // The task was left for the real tick.
    EXPECT_EQ(mgr.OnPollTimer(0), 0);
    ASSERT_EQ(m_sink.m_vecAnswers.size(), 1u);
    EXPECT_EQ(m_sink.m_vecAnswers[0].nCode, ROOMLIST_CB_RESULT);
}

TEST_F(RoomListTest, FiveRequestsAreAnsweredOnePerTickAndTheSixthIsRefused)
{
    CSimpleHttpDownloaderMgr mgr;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(mgr.QueryRoomUserList(&m_sink), S_OK) << "request " << i;
    }
    EXPECT_EQ(mgr.QueryRoomUserList(&m_sink), E_FAIL);
    EXPECT_EQ(m_sink.m_lRef, 6) << "one reference per pending request";
    EXPECT_THAT(Util::Test::TimerPeriods(), ElementsAre(500u)) << "one registration however many requests";
    // Let every download finish first, so that all five wait for the ticks.
    ASSERT_TRUE(port::WaitForWorkerThreads(20000));

    size_t nMostPerDispatch = 0;
    size_t nBefore = 0;
    ASSERT_TRUE(PumpUntil([&] { return m_sink.m_vecAnswers.size() >= 5; }, 20s,
                          [&] {
                              nMostPerDispatch = std::max(nMostPerDispatch, m_sink.m_vecAnswers.size() - nBefore);
                              nBefore = m_sink.m_vecAnswers.size();
                          }));
    EXPECT_EQ(nMostPerDispatch, 1u) << "a tick handles at most one finished task";
    for (const Answer& answer : m_sink.m_vecAnswers) {
        EXPECT_EQ(answer.nCode, ROOMLIST_CB_RESULT);
        EXPECT_EQ(answer.nTimersDuringCall, 1u) << "the timer runs while requests are pending";
    }
    EXPECT_EQ(Util::Test::TimerCount(), 0u) << "unregistered right after the fifth answer";
    EXPECT_EQ(m_sink.m_lRef, 1);

    // The refused request is never answered.
    PumpUntil([] { return false; }, 700ms);
    EXPECT_EQ(m_sink.m_vecAnswers.size(), 5u);
    EXPECT_EQ(m_server.RequestCount(), 5u);
}

TEST_F(RoomListTest, FailedLookUpIsRefusedAndRetriedUntilOneSucceeds)
{
    setenv("SHD_PROXY_HOST", ("gameproxy.invalid:" + std::to_string(m_server.Port())).c_str(), 1);
    int nLookUps = 0;
    bool bResolvable = false;
    port::testhooks::SetResolver([&](const std::string& name) -> std::optional<std::uint32_t> {
        ++nLookUps;
        EXPECT_EQ(name, "gameproxy.invalid");
        if (!bResolvable) {
            return std::nullopt;
        }
        return htonl(0x7F000001);
    });

    CSimpleHttpDownloaderMgr mgr;
    EXPECT_EQ(mgr.QueryRoomUserList(&m_sink), E_FAIL);
    EXPECT_EQ(mgr.QueryRoomUserList(&m_sink), E_FAIL);
    EXPECT_EQ(nLookUps, 2) << "every request retries a failed look-up";
    EXPECT_EQ(Util::Test::TimerCount(), 0u);
    EXPECT_EQ(m_sink.m_lRef, 1);

    bResolvable = true;
    EXPECT_EQ(mgr.QueryRoomUserList(&m_sink), S_OK);
    EXPECT_EQ(mgr.QueryRoomUserList(&m_sink), S_OK);
    EXPECT_EQ(nLookUps, 3) << "a name that resolved is not looked up again";
    ASSERT_TRUE(PumpUntilAnswers(2));
    EXPECT_EQ(m_sink.m_vecAnswers[0].nCode, ROOMLIST_CB_RESULT);
    EXPECT_EQ(m_server.Requests().at(0).target, kRoomListTarget);
    port::testhooks::SetResolver({});
}

TEST_F(RoomListTest, UnusableProxySettingIsRefusedWithoutLookUp)
{
    int nLookUps = 0;
    port::testhooks::SetResolver([&](const std::string&) -> std::optional<std::uint32_t> {
        ++nLookUps;
        return htonl(0x7F000001);
    });
    const std::optional<std::string> settings[] = {
        std::nullopt, "", ":8080", "localhost:", "localhost:http", "localhost:0", "localhost:65536", "localhost:-1",
    };
    for (const std::optional<std::string>& setting : settings) {
        if (setting) {
            setenv("SHD_PROXY_HOST", setting->c_str(), 1);
        } else {
            unsetenv("SHD_PROXY_HOST");
        }
        CSimpleHttpDownloaderMgr mgr;
        EXPECT_EQ(mgr.QueryRoomUserList(&m_sink), E_FAIL) << (setting ? *setting : "(unset)");
    }
    EXPECT_EQ(nLookUps, 0);
    EXPECT_EQ(m_server.RequestCount(), 0u);
    EXPECT_EQ(m_sink.m_lRef, 1);
    port::testhooks::SetResolver({});
}

TEST_F(RoomListTest, FailedDownloadIsAnsweredOnceWithoutRecord)
{
    // No listed header comes back: the download counts as failed.
    m_server.SetDefault(shdtest::Reply::Http(404, {}));
    CSimpleHttpDownloaderMgr mgr;
    ASSERT_EQ(mgr.QueryRoomUserList(&m_sink), S_OK);
    ASSERT_TRUE(PumpUntilAnswers(1));
    EXPECT_EQ(m_sink.m_vecAnswers[0].nCode, ROOMLIST_CB_FAILED);
    EXPECT_FALSE(m_sink.m_vecAnswers[0].bHasRecord);
    EXPECT_EQ(Util::Test::TimerCount(), 0u);
    EXPECT_EQ(m_sink.m_lRef, 1);

    PumpUntil([] { return false; }, 700ms);
    EXPECT_EQ(m_sink.m_vecAnswers.size(), 1u);
}

TEST_F(RoomListTest, RequestWithoutSinkIsAcceptedAndLeavesNothingBehind)
{
    CSimpleHttpDownloaderMgr mgr;
    ASSERT_EQ(mgr.QueryRoomUserList(nullptr), S_OK);
    EXPECT_EQ(Util::Test::TimerCount(), 1u);
    // The entry leaves the table on the tick that collects its task.
    ASSERT_TRUE(PumpUntil([] { return Util::Test::TimerCount() == 0; }));

    // The next task gets the same index; the headers of the unanswered one
    // must not show up in its answer.
    m_server.SetDefault(shdtest::Reply::Http(200, {{"Result-Num", "0"}}));
    ASSERT_EQ(mgr.QueryRoomUserList(&m_sink), S_OK);
    ASSERT_TRUE(PumpUntilAnswers(1));
    const Answer& answer = m_sink.m_vecAnswers[0];
    EXPECT_EQ(answer.nCode, ROOMLIST_CB_RESULT);
    EXPECT_EQ(answer.dwNum, 0u);
    EXPECT_THAT(answer.vecUsers, ElementsAre(Pair(0u, L"")));
    EXPECT_EQ(answer.dwNext, 0u);
}

TEST_F(RoomListTest, DestructionWithRequestsPendingCallsNobodyAndGivesBackEveryReference)
{
    auto pMgr = std::make_unique<CSimpleHttpDownloaderMgr>();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(pMgr->QueryRoomUserList(&m_sink), S_OK);
    }
    EXPECT_EQ(m_sink.m_lRef, 4);
    ASSERT_TRUE(m_server.WaitForRequests(3, 10s));

    pMgr.reset();
    EXPECT_EQ(m_sink.m_lRef, 1);
    EXPECT_EQ(Util::Test::TimerCount(), 0u);
    PumpUntil([] { return false; }, 700ms);
    EXPECT_TRUE(m_sink.m_vecAnswers.empty());
}

TEST_F(RoomListTest, RequestFromInsideTheAnswerIsAcceptedAndAnswered)
{
    CSimpleHttpDownloaderMgr mgr;
    HRESULT hrInner = E_NOTIMPL;
    m_sink.m_fnOnAnswer = [&] {
        if (m_sink.m_vecAnswers.size() == 1) {
            hrInner = mgr.QueryRoomUserList(&m_sink);
        }
    };
    ASSERT_EQ(mgr.QueryRoomUserList(&m_sink), S_OK);
    ASSERT_TRUE(PumpUntilAnswers(2));
    EXPECT_EQ(hrInner, S_OK);
    EXPECT_EQ(m_sink.m_vecAnswers[1].nCode, ROOMLIST_CB_RESULT);
    EXPECT_EQ(m_sink.m_vecAnswers[1].vecUsers.size(), 3u);
    EXPECT_EQ(m_server.RequestCount(), 2u);
    EXPECT_EQ(Util::Test::TimerCount(), 0u);
    EXPECT_EQ(m_sink.m_lRef, 1);
}

TEST_F(RoomListTest, RoomOfThreeHundredUsersComesBackWhole)
{
    // Ten-digit identifiers (about 3,300 bytes) and Chinese nicknames (about
    // 4,500 bytes): far beyond what one fixed header buffer would hold.
    std::string strUins;
    std::string strNicks;
    std::vector<std::pair<DWORD, std::wstring>> vecExpected;
    for (DWORD i = 0; i < 300; ++i) {
        const DWORD dwUserID = 3000000000u + i * 7919u;
        const wchar_t wcName = static_cast<wchar_t>(0x4E00 + i);  // a different ideograph each
        const std::wstring strName = std::wstring(L"玩家") + wcName + L"号";
        strUins += (i > 0 ? "+" : "") + std::to_string(dwUserID);
        std::string strNameBytes;
        for (wchar_t wc : strName) {
            strNameBytes.push_back(static_cast<char>(0xE0 | (wc >> 12)));
            strNameBytes.push_back(static_cast<char>(0x80 | ((wc >> 6) & 0x3F)));
            strNameBytes.push_back(static_cast<char>(0x80 | (wc & 0x3F)));
        }
        strNicks += (i > 0 ? "\"" : "") + strNameBytes;
        vecExpected.emplace_back(dwUserID, strName);
    }
    ASSERT_GT(strUins.size(), 3200u);
    ASSERT_GT(strNicks.size(), 3600u);
    m_server.SetDefault(shdtest::Reply::Http(200, shdtest::RoomListHeaders(strUins, strNicks)));

    CSimpleHttpDownloaderMgr mgr;
    ASSERT_EQ(mgr.QueryRoomUserList(&m_sink), S_OK);
    ASSERT_TRUE(PumpUntilAnswers(1));
    const Answer& answer = m_sink.m_vecAnswers[0];
    EXPECT_EQ(answer.nCode, ROOMLIST_CB_RESULT);
    EXPECT_EQ(answer.dwNum, 300u);
    EXPECT_EQ(answer.vecUsers, vecExpected);
    EXPECT_EQ(answer.dwNext, 30u);
}

// ------------------------------------------------------------------ parsing

struct ParseCase {
    const char* name;
    std::optional<std::string> uins;   // nullopt: header not sent
    std::optional<std::string> nicks;  // nullopt: header not sent
    std::vector<std::pair<DWORD, std::wstring>> users;
};

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class RoomListParseTest : public RoomListTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(RoomListParseTest, PairsIdentifiersWithNicknames)
{
    const ParseCase& c = GetParam();
    shdtest::Headers headers = {{"Result-Num", "12"}};
    if (c.uins) {
        headers.emplace_back("Result-Uin-List", *c.uins);
    }
    if (c.nicks) {
        headers.emplace_back("Result-Nick-List", *c.nicks);
    }
    headers.emplace_back("Result-nextRequestTime", "30");
    m_server.SetDefault(shdtest::Reply::Http(200, headers));

    CSimpleHttpDownloaderMgr mgr;
    ASSERT_EQ(mgr.QueryRoomUserList(&m_sink), S_OK);
    ASSERT_TRUE(PumpUntilAnswers(1));
    const Answer& answer = m_sink.m_vecAnswers[0];
    EXPECT_EQ(answer.nCode, ROOMLIST_CB_RESULT);
    EXPECT_EQ(answer.dwNum, 12u) << "never compared with the number of users";
    EXPECT_TRUE(answer.bHasArray) << "the list is there even when empty";
    EXPECT_EQ(answer.vecUsers, c.users);
    EXPECT_EQ(answer.dwNext, 30u);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, RoomListParseTest,
    ::testing::Values(
        ParseCase{"NullMarker", "null", "a\"b", {}},
        // The HTTP layer already strips spaces and tabs at the ends of a header
        // value; vertical tabs and form feeds reach the service.
        ParseCase{"NullMarkerInWhiteSpace", "\v null \f", "a", {}},
        ParseCase{"UpperCaseNullIsNoMarker", "NULL", "a\"b", {{0, L"a"}}},
        ParseCase{"MoreIdentifiersThanNames", "7+42+9", "a\"b", {{7, L"a"}, {42, L"b"}}},
        ParseCase{"MoreNamesThanIdentifiers", "7+42", "a\"b\"c", {{7, L"a"}, {42, L"b"}}},
        ParseCase{"EmptyIdentifierField", "7++9", "a\"b\"c", {{7, L"a"}, {0, L"b"}, {9, L"c"}}},
        ParseCase{"EmptyNameField", "7+8", "a\"\"", {{7, L"a"}, {8, L""}}},
        ParseCase{"WhiteSpaceTrimmedAtListEndsOnly", "\v7+42\f", "\f a b\" c \"d \v", {{7, L"a b"}, {42, L" c "}}},
        ParseCase{"Utf8Names", "10001+10002", "\xE5\xB0\x8F\xE6\x98\x8E\"bob", {{10001, L"小明"}, {10002, L"bob"}}},
        ParseCase{"MissingIdentifierHeader", std::nullopt, "a\"b", {{0, L"a"}}},
        ParseCase{"MissingBothHeaders", std::nullopt, std::nullopt, {{0, L""}}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

}  // namespace
