// The manager suite against a scripted game proxy server on loopback: what its
// two sub-tests print, and that each run reports its end exactly once, also
// when a request is refused and when two bursts run in one process.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "CSimpleHttpDownloaderMgr.h"
#include "MessagePump.h"
#include "SHDMgrMultiTestCases.h"
#include "ScriptedHttpServer.h"
#include "TestSupport.h"
#include "ZRCommon.h"
#include "port/message.h"

using namespace std::chrono_literals;

namespace {

// Stands in for the test-case manager: counts the reports of the end of a run
// and notes the process-wide answer count at each.
class CFinishRecorder : public ITestCaseCallBack {
public:
    void OnTestCaseFinished() override
    {
        m_vecFinishedCountAtReport.push_back(SHDMgrMultiTestCases::GetFinishedCount());
    }
    size_t Reports() const { return m_vecFinishedCountAtReport.size(); }

    std::vector<DWORD> m_vecFinishedCountAtReport;
};

using shdtest::PumpUntil;

std::string HeaderValue(const shdtest::Headers& headers, const std::string& name)
{
    for (const auto& [key, value] : headers) {
        if (key == name) {
            return value;
        }
    }
    return "";
}

// The check step's console output. Its verdict is the suite's own business
// and is not pinned here.
std::string CheckOutput(SHDMgrMultiTestCases& testCase)
{
    ::testing::internal::CaptureStdout();
    testCase.Check();
    return ::testing::internal::GetCapturedStdout();
}

class MgrSuiteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("no_proxy", "127.0.0.1,localhost", 1);
        setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        setenv("SHD_PROXY_HOST", m_server.Address().c_str(), 1);
        m_server.SetDefault(shdtest::Reply::Http(200, m_headers));
    }

    // Runs one instance the way the test-case manager does, up to the end of
    // its run; false when the end was not reported in time.
    bool RunToEnd(SHDMgrMultiTestCases& testCase, CFinishRecorder& recorder)
    {
        testCase.SetCallBack(&recorder);
        testCase.Init();
        testCase.Run();
        return PumpUntil([&] { return recorder.Reports() > 0; });
    }

    shdtest::CScopedEnv m_env{{"no_proxy", "NO_PROXY", "SHD_PROXY_HOST"}};
    shdtest::Headers m_headers = shdtest::RoomListHeaders();
    shdtest::ScriptedHttpServer m_server;
};

TEST_F(MgrSuiteTest, RoomListPrintsEveryIdentifierThenEveryName)
{
    SHDMgrMultiTestCases testCase(0);
    CFinishRecorder recorder;
    testCase.SetCallBack(&recorder);
    testCase.Init();
    testCase.Run();
    EXPECT_EQ(recorder.Reports(), 0u) << "the end comes with the answer, not from Run";
    ASSERT_TRUE(PumpUntil([&] { return recorder.Reports() > 0; }));

    const std::string output = CheckOutput(testCase);
    EXPECT_EQ(output,
              "m_dwRoomUserCount:3\n"
              "userID:10001\nuserID:10002\nuserID:10003\n"
              "userName:alice\nuserName:bob\nuserName:小明\n"
              "m_dwTimeInternal:" +
                  HeaderValue(m_headers, "Result-nextRequestTime") + "\n");
    EXPECT_EQ(recorder.Reports(), 1u);
}

struct EmptyAnswerCase {
    const char* name;
    std::function<void(shdtest::ScriptedHttpServer&)> arrange;
    bool bEndsInsideRun;
    const char* expected;
};

void PrintTo(const EmptyAnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class MgrSuiteEmptyAnswerTest : public MgrSuiteTest, public ::testing::WithParamInterface<EmptyAnswerCase> {};

// Whatever went wrong, the run ends once, the check prints the values it has
// and the verdict stands.
TEST_P(MgrSuiteEmptyAnswerTest, PrintsCountAndIntervalOnly)
{
    GetParam().arrange(m_server);
    SHDMgrMultiTestCases testCase(0);
    CFinishRecorder recorder;
    testCase.SetCallBack(&recorder);
    testCase.Init();
    testCase.Run();
    EXPECT_EQ(recorder.Reports(), GetParam().bEndsInsideRun ? 1u : 0u);
    ASSERT_TRUE(PumpUntil([&] { return recorder.Reports() > 0; }));

    const std::string output = CheckOutput(testCase);
    EXPECT_EQ(output, GetParam().expected);
    PumpUntil([] { return false; }, 700ms);
    EXPECT_EQ(recorder.Reports(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, MgrSuiteEmptyAnswerTest,
    ::testing::Values(
        EmptyAnswerCase{"EmptyRoom",
                        [](shdtest::ScriptedHttpServer& server) {
                            server.SetDefault(shdtest::Reply::Http(200, {{"Result-Num", "0"},
                                                                         {"Result-Uin-List", "null"},
                                                                         {"Result-nextRequestTime", "45"}}));
                        },
                        false, "m_dwRoomUserCount:0\nm_dwTimeInternal:45\n"},
        EmptyAnswerCase{"FailedDownload",
                        [](shdtest::ScriptedHttpServer& server) { server.SetDefault(shdtest::Reply::Http(404, {})); },
                        false, "m_dwRoomUserCount:0\nm_dwTimeInternal:0\n"},
        EmptyAnswerCase{"RefusedRequest", [](shdtest::ScriptedHttpServer&) { unsetenv("SHD_PROXY_HOST"); }, true,
                        "m_dwRoomUserCount:0\nm_dwTimeInternal:0\n"}),
    [](const ::testing::TestParamInfo<EmptyAnswerCase>& info) { return std::string(info.param.name); });

TEST_F(MgrSuiteTest, TwoBurstsInOneProcessEachEndOnTheirOwnFifthAnswer)
{
    const DWORD dwBefore = SHDMgrMultiTestCases::GetFinishedCount();
    for (DWORD dwRound = 1; dwRound <= 2; ++dwRound) {
        SHDMgrMultiTestCases testCase(1);
        CFinishRecorder recorder;
        ASSERT_TRUE(RunToEnd(testCase, recorder)) << "round " << dwRound;
        // Reported on the fifth answer of this instance and on no other.
        EXPECT_EQ(recorder.m_vecFinishedCountAtReport, std::vector<DWORD>{dwBefore + 5 * dwRound});

        EXPECT_EQ(CheckOutput(testCase), "m_dwDownloadCount:5\n");
    }
    EXPECT_EQ(m_server.RequestCount(), 10u);
    EXPECT_EQ(SHDMgrMultiTestCases::GetFinishedCount(), dwBefore + 10);
}

TEST_F(MgrSuiteTest, RefusedBurstEndsAtOnce)
{
    unsetenv("SHD_PROXY_HOST");
    SHDMgrMultiTestCases testCase(1);
    CFinishRecorder recorder;
    testCase.SetCallBack(&recorder);
    testCase.Init();
    testCase.Run();
    EXPECT_EQ(recorder.Reports(), 1u);

    EXPECT_EQ(CheckOutput(testCase), "m_dwDownloadCount:0\n");
}

TEST(MgrSuiteRecordTest, UserWithoutNameKeepsItsPlaceWithAnEmptyName)
{
    IZRData* pData = nullptr;
    ASSERT_EQ(Util::Data::CreateZRData(&pData), S_OK);
    pData->SetDWord(CZRBSTR(L"Result-Num"), 3);
    IZRData* pArray = nullptr;
    pData->AddArray(CZRBSTR(L"Result_UseList"), &pArray);
    const wchar_t* names[] = {L"a", nullptr, L"c"};
    for (DWORD i = 0; i < 3; ++i) {
        IZRData* pItem = nullptr;
        pArray->AppendItem(&pItem);
        pItem->SetDWord(CZRBSTR(L"SHD_USERID"), i + 1);
        if (names[i]) {
            pItem->SetString(CZRBSTR(L"SHD_USERNAME"), CZRBSTR(names[i]));
        }
        pItem->Release();
    }
    pArray->Release();
    pData->SetDWord(CZRBSTR(L"Result-nextRequestTime"), 4294967295u);

    SHDMgrMultiTestCases testCase(0);
    CFinishRecorder recorder;
    testCase.SetCallBack(&recorder);
    EXPECT_EQ(testCase.OnRoomUserList(ROOMLIST_CB_RESULT, pData), 0);
    pData->Release();
    EXPECT_EQ(recorder.Reports(), 1u);

    testCase.Init();
    // 32-bit values print unsigned.
    EXPECT_EQ(CheckOutput(testCase),
              "m_dwRoomUserCount:3\nuserID:1\nuserID:2\nuserID:3\n"
              "userName:a\nuserName:\nuserName:c\nm_dwTimeInternal:4294967295\n");
}

}  // namespace
