// The room user list service against a scripted game proxy server on
// loopback: requests and their refusals, the table of pending requests and its
// sink references, the poll timer, and the parsing of the nine headers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CSimpleHttpDownloaderMgr.h"
#include "DownloaderTestPeer.h"
#include "FakeCallbackSink.h"
#include "MessagePump.h"
#include "RoomListTestPeer.h"
#include "ScriptedHttpServer.h"
#include "SocketCompat.h"
#include "TestSupport.h"
#include "ZRCommon.h"
#include "ZRTestHooks.h"
#include "port/crt.h"
#include "port/http_hooks.h"
#include "port/message.h"
#include "port/thread.h"
#include "port/wininet.h"
#include "port/winsock.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

namespace {

// Drives CSimpleHttpDownloaderMgr against an HTTP server on loopback, with the test itself pumping
// the message loop. QueryRoomUserList starts a download on a worker thread and a poll timer;
// PumpUntil dispatches messages until a tick collects the finished task and calls the sink, and
// CRecordingSink copies what it is lent into an Answer. The tests then compare answers, timer
// count, sink references and the requests the server saw. RoomListTest resets the process-wide
// state around each test, and a manager must be gone before the fixture's sink and server.
// RoomFaultTest calls DescribeRoomFault directly and needs none of this.
const std::string kRoomListTarget = "/?cmd=GetRoomUserList&roomtype=1&roomid=0&gameid=2104833&groupid=1";

// What a requester saw of one answer, copied while the record was lent to it.
struct Answer {
    LONG nCode = 0;
    bool bHasRecord = false;
    // Starts at a value that the tests do not expect, because 0 is a real answer: a header that
    // was not sent reads as 0.
    DWORD dwNum = 0xFFFFFFFF;
    bool bHasArray = false;
    std::vector<std::pair<DWORD, std::wstring>> vecUsers;
    DWORD dwNext = 0xFFFFFFFF;
    DWORD dwHttpStatus = 0xFFFFFFFF;
    // Keeps a record without a fault text apart from one whose fault is empty, which is what a
    // proper room gives.
    std::wstring strFault = L"<none>";
    // The timer count as the sink saw it, which tells whether the timer is taken down before or
    // after the answer.
    size_t nTimersDuringCall = 0;
};

// Copies every answer while the record is lent to it.
class CRecordingSink final : public shdtest::CFakeCallbackSink {
public:
    // Copies everything during the call, since pData is only lent and must not be kept. Both the
    // failed and the successful answer arrive here; a failed one has no record and leaves the
    // starting values of Answer in place.
    HRESULT OnCallback(LONG nCode, IZRData* pData) override
    {
        Answer answer;
        answer.nCode = nCode;
        answer.nTimersDuringCall = Util::Test::TimerCount();
        if (pData) {
            answer.bHasRecord = true;
            pData->GetDWord(CZRBSTR(L"Result-Num"), &answer.dwNum);
            pData->GetDWord(CZRBSTR(L"Result-nextRequestTime"), &answer.dwNext);
            pData->GetDWord(CZRBSTR(kRecordKeyHttpStatus), &answer.dwHttpStatus);
            BSTR bstrFault = nullptr;
            pData->GetString(CZRBSTR(kRecordKeyAnswerFault), &bstrFault);
            if (bstrFault) {
                answer.strFault = bstrFault;
            }
            // GetArray and GetItem hand out pointers that are released here after use. pData
            // itself is not released, as it belongs to the caller.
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
        // Stored before the hook runs, so the hook finds the current answer already counted; the
        // test that asks again from inside an answer relies on a size of 1.
        m_vecAnswers.push_back(std::move(answer));
        if (m_fnOnAnswer) {
            m_fnOnAnswer();
        }
        return 0;
    }

    std::vector<Answer> m_vecAnswers;
    // Runs inside the callback, on the service's own call stack. It is empty unless a test sets
    // it.
    std::function<void()> m_fnOnAnswer;
};

using shdtest::PumpUntil;

// The resolver seam and the task counter are
// process-wide: each test gets them back as it found them.
class RoomListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dwSavedCounter = CDownloaderTestPeer::TaskIndexCounter();
        // Starting from 1 makes the task indexes the same in each test, whatever ran before.
        CDownloaderTestPeer::SetTaskIndexCounter(1);
        // Loopback traffic must not go through a configured HTTP proxy.
        shdtest::SetEnv("no_proxy", "127.0.0.1,localhost");
        // Both spellings are set, since HTTP libraries differ in which one they read.
        shdtest::SetEnv("NO_PROXY", "127.0.0.1,localhost");
        // A test that sets no reply of its own gets a complete room of three users.
        m_server.SetDefault(shdtest::Reply::Http(200, shdtest::RoomListHeaders()));
    }

    void TearDown() override
    {
        // Test resolvers capture locals of the test body by reference. Taking them out here also
        // covers a test that a failed ASSERT ended before it could do so itself.
        port::testhooks::SetResolver({});
        // Undoes the short deadline of the look-up test, which would otherwise cut off downloads
        // in later tests.
        port::SetHttpSettings({});
        CDownloaderTestPeer::SetTaskIndexCounter(m_dwSavedCounter);
        // Messages still in the queue belong to this test and must not be dispatched while the
        // next one pumps.
        shdtest::DrainPostedMessages();
    }

    // The scripted server, by the one name that tests look up.
    CProxyServer Proxy() const { return {"localhost", std::to_string(m_server.Port())}; }

    // Pumps until at least n answers have come in since the list was last cleared, and gives false
    // when the limit passes first. Without pumping no timer tick is dispatched, so merely sleeping
    // would wait in vain.
    bool PumpUntilAnswers(size_t n, std::chrono::milliseconds limit = 20s)
    {
        return PumpUntil([&] { return m_sink.m_vecAnswers.size() >= n; }, limit);
    }

    shdtest::CScopedEnv m_env{{"no_proxy", "NO_PROXY"}};
    shdtest::ScriptedHttpServer m_server;
    // Its own count stands at 1, so a test that finds m_lRef back at 1 knows that the service has
    // given up what it took.
    CRecordingSink m_sink;

private:
    DWORD m_dwSavedCounter = 1;
};

TEST_F(RoomListTest, AnswerCarriesTheRoomAndTheRequestAddressesTheServerByNumber)
{
    {
        // The block destroys the manager before the server's list of requests is checked, so
        // nothing more can be sent while it is being read.
        CSimpleHttpDownloaderMgr mgr(Proxy());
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
        CSimpleHttpDownloader& downloader = CRoomListTestPeer::Downloader(mgr);
        // Just one task has been made so far, so the counter is read as that task's index.
        const DWORD dwAnswered = CDownloaderTestPeer::TaskIndexCounter();
        // Looks under each header name singly, and the empty index below then shows that no entry
        // is left under any other name either.
        for (const wchar_t* pszName : g_szQueryName) {
            EXPECT_EQ(downloader.GetResult(dwAnswered, pszName), L"") << pszName;
        }
        EXPECT_TRUE(CDownloaderTestPeer::ResultIndex(downloader).empty());
    }

    const std::vector<shdtest::Request> requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The verb is compared as it goes over the wire, in mixed case.
    EXPECT_EQ(requests[0].verb, "Get");
    EXPECT_EQ(requests[0].target, kRoomListTarget);
    // "localhost" was resolved by the service: the URL names the dotted address.
    EXPECT_EQ(requests[0].Header("Host"), m_server.Address());
}

TEST_F(RoomListTest, TickWithAnotherIdentifierChangesNothing)
{
    CSimpleHttpDownloaderMgr mgr(Proxy());
    ASSERT_EQ(mgr.QueryRoomUserList(&m_sink), S_OK);
    // Once the worker has returned, its completion is waiting.
    ASSERT_TRUE(port::WaitForWorkerThreads(20000));

    // The ticks are called directly and no message is pumped, so the registered timer cannot slip
    // in and collect the finished task.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(mgr.OnPollTimer(1), 0);
    }
    EXPECT_TRUE(m_sink.m_vecAnswers.empty());
    EXPECT_EQ(Util::Test::TimerCount(), 1u);
    // One reference is the fixture's own and one belongs to the request still pending.
    EXPECT_EQ(m_sink.m_lRef, 2);

    // The task was left for the real tick.
    EXPECT_EQ(mgr.OnPollTimer(0), 0);
    // The answer comes from within OnPollTimer itself, so no pumping is needed before this check.
    ASSERT_EQ(m_sink.m_vecAnswers.size(), 1u);
    EXPECT_EQ(m_sink.m_vecAnswers[0].nCode, ROOMLIST_CB_RESULT);
}

TEST_F(RoomListTest, FiveRequestsAreAnsweredOnePerTickAndTheSixthIsRefused)
{
    CSimpleHttpDownloaderMgr mgr(Proxy());
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(mgr.QueryRoomUserList(&m_sink), S_OK) << "request " << i;
    }
    // The table holds five pending requests. None has left it yet, because nothing has been
    // pumped, so the sixth finds no place.
    EXPECT_EQ(mgr.QueryRoomUserList(&m_sink), E_FAIL);
    // Five pending requests and the fixture's own reference make 6; the refused request has kept
    // none.
    EXPECT_EQ(m_sink.m_lRef, 6) << "one reference per pending request";
    EXPECT_THAT(Util::Test::TimerPeriods(), ElementsAre(500u)) << "one registration however many requests";
    // Let every download finish first, so that all five wait for the ticks.
    ASSERT_TRUE(port::WaitForWorkerThreads(20000));

    size_t nMostPerDispatch = 0;
    size_t nBefore = 0;
    ASSERT_TRUE(PumpUntil([&] { return m_sink.m_vecAnswers.size() >= 5; }, 20s,
                          [&] {
                              // Takes the growth since the previous dispatch. If one tick handed
                              // over two finished tasks, the difference would be 2 and the maximum
                              // would keep it, even though the total still came to five.
                              nMostPerDispatch = std::max(nMostPerDispatch, m_sink.m_vecAnswers.size() - nBefore);
                              nBefore = m_sink.m_vecAnswers.size();
                          }));
    EXPECT_EQ(nMostPerDispatch, 1u) << "a tick handles at most one finished task";
    for (const Answer& answer : m_sink.m_vecAnswers) {
        EXPECT_EQ(answer.nCode, ROOMLIST_CB_RESULT);
        // This holds for the fifth answer too. With the count of 0 after the loop, it shows that
        // the timer is taken down after the last callback and not before it.
        EXPECT_EQ(answer.nTimersDuringCall, 1u) << "the timer runs while requests are pending";
    }
    EXPECT_EQ(Util::Test::TimerCount(), 0u) << "unregistered right after the fifth answer";
    EXPECT_EQ(m_sink.m_lRef, 1);

    // The refused request is never answered.
    PumpUntil([] { return false; }, 700ms);
    // The condition that is never true keeps the loop pumping for 700 ms, longer than one period
    // of 500 ms, so a late sixth answer would have had a tick to arrive on.
    EXPECT_EQ(m_sink.m_vecAnswers.size(), 5u);
    EXPECT_EQ(m_server.RequestCount(), 5u);
}

TEST_F(RoomListTest, FailedLookUpIsRefusedAndRetriedUntilOneSucceeds)
{
    int nLookUps = 0;
    bool bResolvable = false;
    // Stands in for the system's look-up and can be switched from failing to succeeding while the
    // manager stays the same.
    port::testhooks::SetResolver([&](const std::string& name) -> std::optional<std::uint32_t> {
        ++nLookUps;
        EXPECT_EQ(name, "gameproxy.invalid");
        if (!bResolvable) {
            return std::nullopt;
        }
        return htonl(0x7F000001);
    });

    CSimpleHttpDownloaderMgr mgr(CProxyServer{"gameproxy.invalid", std::to_string(m_server.Port())});
    EXPECT_EQ(mgr.GetLastRefusal(), L"");
    // A refused request must leave no timer and no reference behind, as the checks below confirm
    // after two of them.
    EXPECT_EQ(mgr.QueryRoomUserList(&m_sink), E_FAIL);
    EXPECT_EQ(mgr.QueryRoomUserList(&m_sink), E_FAIL);
    EXPECT_EQ(nLookUps, 2) << "every request retries a failed look-up";
    EXPECT_EQ(mgr.GetLastRefusal(), L"the game proxy server host \"gameproxy.invalid\" did not resolve");
    EXPECT_EQ(Util::Test::TimerCount(), 0u);
    EXPECT_EQ(m_sink.m_lRef, 1);

    bResolvable = true;
    // The third look-up succeeds here, and the request after it reuses the address, so the count
    // stays at 3 for four requests.
    EXPECT_EQ(mgr.QueryRoomUserList(&m_sink), S_OK);
    EXPECT_EQ(mgr.QueryRoomUserList(&m_sink), S_OK);
    EXPECT_EQ(nLookUps, 3) << "a name that resolved is not looked up again";
    ASSERT_TRUE(PumpUntilAnswers(2));
    EXPECT_EQ(m_sink.m_vecAnswers[0].nCode, ROOMLIST_CB_RESULT);
    EXPECT_EQ(m_server.Requests().at(0).target, kRoomListTarget);
    // Removed while nLookUps and bResolvable still exist, since the resolver refers to both.
    port::testhooks::SetResolver({});
}

// The proxy's look-up runs on the owner's (main) thread: a resolver that does
// not answer refuses the request at the request deadline, with its reason,
// and the next request asks again.
TEST_F(RoomListTest, LookUpWithoutAnswerIsRefusedAtTheRequestDeadline)
{
    constexpr DWORD kDeadlineMs = 300;
    // The third setting is the request deadline, here 300 ms. The other two stay far above it, so
    // they cannot be what ends the wait.
    port::SetHttpSettings({5000, 5000, kDeadlineMs});
    auto spRelease = std::make_shared<std::promise<void>>();
    // The resolver holds its own copy of the shared future, and several look-ups can wait on it at
    // the same time.
    std::shared_future<void> released = spRelease->get_future().share();
    // Atomic because the look-up counts on its own thread while the test reads the value here.
    std::atomic<int> nLookUps{0};
    port::testhooks::SetResolver([released, &nLookUps](const std::string&) -> std::optional<std::uint32_t> {
        ++nLookUps;
        released.wait();
        return std::nullopt;
    });

    CSimpleHttpDownloaderMgr mgr(CProxyServer{"gameproxy.invalid", std::to_string(m_server.Port())});
    // The first look-up is still blocked when the second request comes. That request must start
    // another one, and neither wait for the old one nor remember its failure.
    for (int nRequest = 1; nRequest <= 2; ++nRequest) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(mgr.QueryRoomUserList(&m_sink), E_FAIL);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // The lower bound shows that the deadline was waited out. The upper one is generous, so a
        // slow machine does not fail the test, yet it still catches a request that hangs.
        EXPECT_GE(elapsed, std::chrono::milliseconds(kDeadlineMs));
        EXPECT_LT(elapsed, 20s);
        EXPECT_EQ(nLookUps.load(), nRequest);
        EXPECT_EQ(mgr.GetLastRefusal(),
                  L"the game proxy server host \"gameproxy.invalid\" did not resolve within the request deadline");
    }
    EXPECT_EQ(Util::Test::TimerCount(), 0u);
    EXPECT_EQ(m_server.RequestCount(), 0u);
    // Lets both blocked look-ups return and then waits for them, because they refer to nLookUps on
    // this stack.
    spRelease->set_value();
    port::testhooks::WaitForLookupsToFinish();
}

TEST_F(RoomListTest, UnsetProxyHostIsRefusedWithoutLookUp)
{
    int nLookUps = 0;
    port::testhooks::SetResolver([&](const std::string&) -> std::optional<std::uint32_t> {
        ++nLookUps;
        return htonl(0x7F000001);
    });
    // Tried with and without a port, to show that the missing host alone decides the refusal.
    for (const char* pszPort : {"", "8080"}) {
        CSimpleHttpDownloaderMgr mgr(CProxyServer{"", pszPort});
        EXPECT_EQ(mgr.QueryRoomUserList(&m_sink), E_FAIL) << pszPort;
        EXPECT_EQ(mgr.GetLastRefusal(), L"no game proxy server host is set");
    }
    // The resolver would have succeeded, so a count of 0 shows that the host was checked before
    // any look-up.
    EXPECT_EQ(nLookUps, 0);
    EXPECT_EQ(m_server.RequestCount(), 0u);
    EXPECT_EQ(m_sink.m_lRef, 1);
    port::testhooks::SetResolver({});
}

TEST_F(RoomListTest, FailedDownloadIsAnsweredOnceWithoutRecord)
{
    // No listed header comes back: the download counts as failed.
    m_server.SetDefault(shdtest::Reply::Http(404, {}));
    CSimpleHttpDownloaderMgr mgr(Proxy());
    ASSERT_EQ(mgr.QueryRoomUserList(&m_sink), S_OK);
    ASSERT_TRUE(PumpUntilAnswers(1));
    // The status alone does not make this a failure: a 404 that carries the room headers is handed
    // over as a record in another test below.
    EXPECT_EQ(m_sink.m_vecAnswers[0].nCode, ROOMLIST_CB_FAILED);
    EXPECT_FALSE(m_sink.m_vecAnswers[0].bHasRecord);
    EXPECT_EQ(Util::Test::TimerCount(), 0u);
    EXPECT_EQ(m_sink.m_lRef, 1);

    // Longer than one timer period, so a second answer to the same request would have time to show
    // up.
    PumpUntil([] { return false; }, 700ms);
    EXPECT_EQ(m_sink.m_vecAnswers.size(), 1u);
}

TEST_F(RoomListTest, RequestWithoutSinkIsAcceptedAndLeavesNothingBehind)
{
    CSimpleHttpDownloaderMgr mgr(Proxy());
    // A request without a sink still takes a place in the table and a download, so the timer has
    // to run for it although nobody will be called.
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
    // Headers left over from the first task would give 3 here, and 30 for the next request time
    // below.
    EXPECT_EQ(answer.dwNum, 0u);
    // Neither list was sent. An empty text still splits into one empty field, so one user comes
    // out, with identifier 0 and an empty name.
    EXPECT_THAT(answer.vecUsers, ElementsAre(Pair(0u, L"")));
    EXPECT_EQ(answer.dwNext, 0u);
}

TEST_F(RoomListTest, DestructionWithRequestsPendingCallsNobodyAndGivesBackEveryReference)
{
    // Held by pointer so that the test can destroy the manager in the middle of its work.
    auto pMgr = std::make_unique<CSimpleHttpDownloaderMgr>(Proxy());
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(pMgr->QueryRoomUserList(&m_sink), S_OK);
    }
    // Three pending requests and the fixture's own reference.
    EXPECT_EQ(m_sink.m_lRef, 4);
    // Waits until the server has seen all three requests, so the manager is destroyed with
    // downloads truly under way.
    ASSERT_TRUE(m_server.WaitForRequests(3, 10s));

    pMgr.reset();
    EXPECT_EQ(m_sink.m_lRef, 1);
    EXPECT_EQ(Util::Test::TimerCount(), 0u);
    // Gives messages that were already posted time to be dispatched; they must not lead to a call
    // into the sink.
    PumpUntil([] { return false; }, 700ms);
    EXPECT_TRUE(m_sink.m_vecAnswers.empty());
}

TEST_F(RoomListTest, RequestFromInsideTheAnswerIsAcceptedAndAnswered)
{
    CSimpleHttpDownloaderMgr mgr(Proxy());
    // A value that QueryRoomUserList is not expected to return, so a hook that never ran cannot
    // pass for a request that was accepted.
    HRESULT hrInner = E_NOTIMPL;
    m_sink.m_fnOnAnswer = [&] {
        // Only the first answer asks again; otherwise each answer would bring on another request
        // without end.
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
    // The inner request is made while the table is being worked on, and its own answer must still
    // bring the timer down and the references back.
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
        // Runs from 3000000000 to 3002367781: ten digits each, above the range of a signed 32-bit
        // number but within a DWORD. With 299 separators the list is 3,299 bytes long.
        const DWORD dwUserID = 3000000000u + i * 7919u;
        const wchar_t wcName = static_cast<wchar_t>(0x4E00 + i);  // a different ideograph each
        const std::wstring strName = std::wstring(L"玩家") + wcName + L"号";
        strUins += (i > 0 ? "+" : "") + std::to_string(dwUserID);
        std::string strNameBytes;
        // Writes UTF-8 by hand in the three-byte form, which is right for these characters since
        // they all lie between U+0800 and U+FFFF, outside the surrogates. U+4E00 becomes E4 B8 80.
        // Four such characters make 12 bytes a name, so 300 names with 299 quotation marks come to
        // 3,899 bytes.
        for (wchar_t wc : strName) {
            strNameBytes.push_back(static_cast<char>(0xE0 | (wc >> 12)));
            strNameBytes.push_back(static_cast<char>(0x80 | ((wc >> 6) & 0x3F)));
            strNameBytes.push_back(static_cast<char>(0x80 | (wc & 0x3F)));
        }
        strNicks += (i > 0 ? "\"" : "") + strNameBytes;
        vecExpected.emplace_back(dwUserID, strName);
    }
    // Guards the test's own data: with shorter lists it would still pass but no longer show that
    // long headers come through whole.
    ASSERT_GT(strUins.size(), 3200u);
    ASSERT_GT(strNicks.size(), 3600u);
    m_server.SetDefault(shdtest::Reply::Http(200, shdtest::RoomListHeaders(strUins, strNicks)));

    CSimpleHttpDownloaderMgr mgr(Proxy());
    ASSERT_EQ(mgr.QueryRoomUserList(&m_sink), S_OK);
    ASSERT_TRUE(PumpUntilAnswers(1));
    const Answer& answer = m_sink.m_vecAnswers[0];
    EXPECT_EQ(answer.nCode, ROOMLIST_CB_RESULT);
    EXPECT_EQ(answer.dwNum, 300u);
    EXPECT_EQ(answer.vecUsers, vecExpected);
    EXPECT_EQ(answer.dwNext, 30u);
}

// Every answer that carried headers is handed over as a record, whatever its
// status and shape, as it always was; the record also says which status it
// had and why its texts are no room, for a requester that judges answers.
TEST_F(RoomListTest, RecordSaysTheAnswersStatusAndWhyItIsNoRoom)
{
    struct Case {
        int nStatus;
        shdtest::Headers headers;
        std::wstring strFault;
    };
    // Status and fault are independent: a 404 with a full room has an empty fault. The last two
    // cases fail on their texts, one for a missing count and one for three identifiers beside two
    // names.
    const Case cases[] = {
        {200, shdtest::RoomListHeaders(), L""},
        {204, shdtest::RoomListHeaders(), L""},
        {101, shdtest::RoomListHeaders(), L""},
        {302, shdtest::RoomListHeaders(), L""},
        {404, shdtest::RoomListHeaders(), L""},
        {500, {{"Result-Uin-List", "null"}}, L"\"Result-Num\" was missing or empty"},
        {200,
         {{"Result-Num", "2"}, {"Result-Uin-List", "1+2+3"}, {"Result-Nick-List", "a\"b"}},
         L"\"Result-Uin-List\" held 3 users but \"Result-Nick-List\" 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nStatus);
        // The sink is shared by the cases, so it is emptied; otherwise the wait below would end at
        // once on the answer of the case before.
        m_sink.m_vecAnswers.clear();
        m_server.SetDefault(shdtest::Reply::Http(c.nStatus, c.headers));
        // A new manager for each case, so nothing pending or stored is carried over to the next.
        CSimpleHttpDownloaderMgr mgr(Proxy());
        ASSERT_EQ(mgr.QueryRoomUserList(&m_sink), S_OK);
        ASSERT_TRUE(PumpUntilAnswers(1));
        const Answer& answer = m_sink.m_vecAnswers[0];
        EXPECT_EQ(answer.nCode, ROOMLIST_CB_RESULT);
        EXPECT_EQ(answer.dwHttpStatus, static_cast<DWORD>(c.nStatus));
        EXPECT_EQ(answer.strFault, c.strFault);
    }
}

// The rule that a verdict reads an answer by. Both sides of each part: the
// count, each identifier, and the three counts agreeing.
TEST(RoomFaultTest, NamesTheFirstWayTheTextsAreNoRoom)
{
    const std::wstring kNotCount = L", not a decimal number of 32 bits";
    const std::wstring kNotId = L" in \"Result-Uin-List\" was not a decimal number of 32 bits";
    const struct {
        std::wstring strNum;
        const wchar_t* pszUins;
        const wchar_t* pszNicks;
        std::wstring strFault;
    } cases[] = {
        {L"3", L"10001+10002+10003", L"alice\"bob\"小明", L""},
        {L"0", L"null", L"", L""},
        {L"0", L" null ", L"null", L""},
        // The one white-space set on both systems: U+00A0 is white space, U+200B is not.
        {L"0", L"\u00A0null", L"\u00A0", L""},
        {L"1", L"\u200Bnull", L"a", L"the identifier \"\u200Bnull\"" + kNotId},
        {L"1", L"4294967295", L"max", L""},
        {L"01", L"007", L"bond", L""},
        {L"banana", L"1", L"a", L"\"Result-Num\" was \"banana\"" + kNotCount},
        {L"-1", L"1", L"a", L"\"Result-Num\" was \"-1\"" + kNotCount},
        {L"4294967296", L"1", L"a", L"\"Result-Num\" was \"4294967296\"" + kNotCount},
        {L"", L"null", L"", L"\"Result-Num\" was missing or empty"},
        {std::wstring(50, L'9'), L"1", L"a", L"\"Result-Num\" was \"" + std::wstring(40, L'9') + L"...\"" + kNotCount},
        {L"2", L"abc+def", L"a\"b", L"the identifier \"abc\"" + kNotId},
        {L"2", L"1+4294967296", L"a\"b", L"the identifier \"4294967296\"" + kNotId},
        {L"2", L"1+-2", L"a\"b", L"the identifier \"-2\"" + kNotId},
        {L"3", L"1++2", L"a\"b\"c", L"\"Result-Uin-List\" held an empty identifier"},
        {L"1", L"", L"", L"\"Result-Uin-List\" held an empty identifier"},
        {L"1", L"NULL", L"a", L"the identifier \"NULL\"" + kNotId},
        {L"2", L"1+2+3", L"a\"b", L"\"Result-Uin-List\" held 3 users but \"Result-Nick-List\" 2"},
        {L"0", L"null", L"alice", L"\"Result-Uin-List\" held 0 users but \"Result-Nick-List\" 1"},
        {L"2", L"1+2+3", L"a\"b\"c", L"\"Result-Num\" said 2 users but the lists held 3"},
        {L"1", L"null", L"", L"\"Result-Num\" said 1 users but the lists held 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CSimpleHttpDownloaderMgr::DescribeRoomFault(c.strNum, c.pszUins, c.pszNicks), c.strFault)
            << crt::ToUtf8(c.strNum) << " / " << crt::ToUtf8(c.pszUins) << " / " << crt::ToUtf8(c.pszNicks);
    }
}

// ------------------------------------------------------------------ parsing

struct ParseCase {
    const char* name;
    // Kept apart from an empty string, because a header that was not sent and one sent empty are
    // different answers on the wire.
    std::optional<std::string> uins;   // nullopt: header not sent
    std::optional<std::string> nicks;  // nullopt: header not sent
    std::vector<std::pair<DWORD, std::wstring>> users;
};

// googletest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

// Inherits the server, the sink and the clean-up of RoomListTest and adds only the parameter.
class RoomListParseTest : public RoomListTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(RoomListParseTest, PairsIdentifiersWithNicknames)
{
    const ParseCase& c = GetParam();
    // No case has twelve users, so the check of dwNum below shows that the count is passed on as
    // it was sent.
    shdtest::Headers headers = {{"Result-Num", "12"}};
    if (c.uins) {
        headers.emplace_back("Result-Uin-List", *c.uins);
    }
    if (c.nicks) {
        headers.emplace_back("Result-Nick-List", *c.nicks);
    }
    headers.emplace_back("Result-nextRequestTime", "30");
    m_server.SetDefault(shdtest::Reply::Http(200, headers));

    CSimpleHttpDownloaderMgr mgr(Proxy());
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
        // U+00A0 and U+3000, as UTF-8: white space on both systems.
        ParseCase{"NullMarkerInNoBreakSpace", "\xC2\xA0null\xE3\x80\x80", "a", {}},
        ParseCase{"UpperCaseNullIsNoMarker", "NULL", "a\"b", {{0, L"a"}}},
        ParseCase{"MoreIdentifiersThanNames", "7+42+9", "a\"b", {{7, L"a"}, {42, L"b"}}},
        ParseCase{"MoreNamesThanIdentifiers", "7+42", "a\"b\"c", {{7, L"a"}, {42, L"b"}}},
        ParseCase{"EmptyIdentifierField", "7++9", "a\"b\"c", {{7, L"a"}, {0, L"b"}, {9, L"c"}}},
        ParseCase{"EmptyNameField", "7+8", "a\"\"", {{7, L"a"}, {8, L""}}},
        ParseCase{"WhiteSpaceTrimmedAtListEndsOnly", "\v7+42\f", "\f a b\" c \"d \v", {{7, L"a b"}, {42, L" c "}}},
        ParseCase{"Utf8Names", "10001+10002", "\xE5\xB0\x8F\xE6\x98\x8E\"bob", {{10001, L"小明"}, {10002, L"bob"}}},
        ParseCase{"MissingIdentifierHeader", std::nullopt, "a\"b", {{0, L"a"}}},
        ParseCase{"MissingBothHeaders", std::nullopt, std::nullopt, {{0, L""}}}),
    [](const ::testing::TestParamInfo<ParseCase>& paramInfo) { return std::string(paramInfo.param.name); });

}  // namespace
