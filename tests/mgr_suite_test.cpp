// The manager suite against a scripted game proxy server on loopback: what its
// two sub-tests print, and that each run reports its end exactly once, also
// when a request is refused and when two bursts run in one process.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CSimpleHttpDownloaderMgr.h"
#include "MessagePump.h"
#include "SHDMgrMultiTestCases.h"
#include "ScriptedHttpServer.h"
#include "SocketCompat.h"
#include "TestSupport.h"
#include "ZRCommon.h"
#include "ZRTestHooks.h"
#include "port/crt.h"
#include "port/http_hooks.h"
#include "port/message.h"
#include "port/winsock.h"

using namespace std::chrono_literals;

namespace {

// Stands in for the test-case manager: counts the reports of the end of a run
// and notes the process-wide answer count at each.
class CFinishRecorder : public ITestCaseCallBack {
public:
    // Takes the process-wide count at the moment of the report, because answers that arrive later
    // would raise it. No separate counter of reports is kept: the number of entries is the number
    // of reports.
    void OnTestCaseFinished() override
    {
        m_vecFinishedCountAtReport.push_back(SHDMgrMultiTestCases::GetFinishedCount());
    }
    size_t Reports() const { return m_vecFinishedCountAtReport.size(); }

    // One entry a report, in the order they came. Comparing the whole vector therefore checks both
    // how often the end was reported and at which answer.
    std::vector<DWORD> m_vecFinishedCountAtReport;
};

using shdtest::PumpUntil;

// Compares names exactly, case included, and returns the value of the first match. An absent
// header and one with an empty value both give "".
std::string HeaderValue(const shdtest::Headers& headers, const std::string& name)
{
    for (const auto& [key, value] : headers) {
        if (key == name) {
            return value;
        }
    }
    return "";
}

// The check step's console output; what it wrote to standard error (the
// reason of a failed verdict) goes to *pstrErrors.
std::string CheckOutput(SHDMgrMultiTestCases& testCase, BOOL& bVerdict, std::string* pstrErrors = nullptr)
{
    std::wstring strErrors;
    // Standard output is left to gtest's capture below, so this observer keeps only what goes to
    // standard error. The two streams can then be compared separately.
    port::SetConsoleObserver([&](std::FILE* stream, const std::wstring& text) {
        if (stream == stderr) {
            strErrors += text;
        }
    });
    ::testing::internal::CaptureStdout();
    bVerdict = testCase.Check();
    std::string strOutput = ::testing::internal::GetCapturedStdout();
    // The observer refers to strErrors, a local of this function. Left installed, it would write
    // to a dead string at the next console output.
    port::SetConsoleObserver({});
    if (pstrErrors) {
        *pstrErrors = crt::ToUtf8(strErrors);
    }
    return strOutput;
}

// The tables judge what the suite makes of its answers, not the pace of its
// polls: their timers tick ten times a period, and the next test's at the
// pace asked for again.
class CFastTicks {
public:
    CFastTicks() { Util::Test::SetTimerSpeedUp(10); }
    // Sets the normal pace rather than the one found at construction. Two live objects must not
    // overlap, since the end of the first would slow the timers for the other as well.
    ~CFastTicks() { Util::Test::SetTimerSpeedUp(1); }
    // A copy would run the destructor a second time and put the timers back to the normal pace
    // while the original is still in use.
    CFastTicks(const CFastTicks&) = delete;
    CFastTicks& operator=(const CFastTicks&) = delete;
};

// gtest builds a new fixture for each test, so the server, its default answer and the settings
// start fresh, and a test may change them without affecting the next one.
class MgrSuiteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both spellings are set, so that a proxy configured in the environment does not come
        // between the tests and the loopback server, whichever spelling is read.
        shdtest::SetEnv("no_proxy", "127.0.0.1,localhost");
        shdtest::SetEnv("NO_PROXY", "127.0.0.1,localhost");
        // The scripted server takes the place of the game proxy. Its port is known only once the
        // server member exists, so the settings are filled here and not in an initializer.
        m_settings.proxy = {"127.0.0.1", std::to_string(m_server.Port())};
        // The answer for tests that arrange nothing else: a room of three users. A test that needs
        // another one must replace it before Run sends the request.
        m_server.SetDefault(shdtest::Reply::Http(200, m_headers));
    }

    // The resolver hook outlives the fixture, so it is cleared here. TearDown also runs after a
    // failed ASSERT has left the test body early.
    void TearDown() override { port::testhooks::SetResolver({}); }

    // Runs one instance the way the test-case manager does, up to the end of
    // its run; false when the end was not reported in time.
    bool RunToEnd(SHDMgrMultiTestCases& testCase, CFinishRecorder& recorder)
    {
        // The callback must be set before Run: a refused request reports its end from inside Run,
        // and that report would otherwise be missed.
        testCase.SetCallBack(&recorder);
        testCase.Init();
        testCase.Run();
        // Where Run has already reported the end, the condition holds from the start. Otherwise
        // messages have to be pumped until the answer has come through.
        return PumpUntil([&] { return recorder.Reports() > 0; });
    }

    // Declared ahead of the other members, so it is constructed before SetUp changes the two
    // variables and destroyed after the server is gone.
    shdtest::CScopedEnv m_env{{"no_proxy", "NO_PROXY"}};
    // Kept as a member so that a test can work out an expected line from the same headers the
    // server sends.
    shdtest::Headers m_headers = shdtest::RoomListHeaders();
    shdtest::ScriptedHttpServer m_server;
    CSuiteSettings m_settings;
};

// Spells out the steps of RunToEnd, because the number of reports has to be looked at between Run
// and the first pumping of messages.
TEST_F(MgrSuiteTest, RoomListPrintsEveryIdentifierThenEveryName)
{
    SHDMgrMultiTestCases testCase(0, m_settings);
    CFinishRecorder recorder;
    testCase.SetCallBack(&recorder);
    testCase.Init();
    testCase.Run();
    EXPECT_EQ(recorder.Reports(), 0u) << "the end comes with the answer, not from Run";
    // Fatal on purpose: without the end of the run there is no record for the check below to
    // print.
    ASSERT_TRUE(PumpUntil([&] { return recorder.Reports() > 0; }));

    BOOL bVerdict = FALSE;
    const std::string output = CheckOutput(testCase, bVerdict);
    EXPECT_TRUE(bVerdict);
    EXPECT_EQ(output,
              "m_dwRoomUserCount:3\n"
              "userID:10001\nuserID:10002\nuserID:10003\n"
              "userName:alice\nuserName:bob\nuserName:小明\n"
              "m_dwTimeInternal:" +
                  HeaderValue(m_headers, "Result-nextRequestTime") + "\n");
    // Looked at again after the check, which must not report an end of its own.
    EXPECT_EQ(recorder.Reports(), 1u);
}

// A nickname cannot forge a line or drive the terminal: its control
// characters, and what ends or turns a line for a Unicode-aware reader, print
// as escapes, while the record keeps them as received.
TEST_F(MgrSuiteTest, NicknameControlCharactersPrintAsEscapes)
{
    m_server.SetDefault(
        shdtest::Reply::Http(200,
                             shdtest::RoomListHeaders("10001+10002+10003",
                                                      "a\rtestcase OK\"\x1B]0;owned\x07\x1B[2J\"\xC2\x9B\x7F\t小明\\x"
                                                      "\xE2\x80\xA8testcase OK\xE2\x80\xAE")));
    SHDMgrMultiTestCases testCase(0, m_settings);
    CFinishRecorder recorder;
    ASSERT_TRUE(RunToEnd(testCase, recorder));

    BOOL bVerdict = FALSE;
    EXPECT_EQ(CheckOutput(testCase, bVerdict),
              "m_dwRoomUserCount:3\nuserID:10001\nuserID:10002\nuserID:10003\n"
              "userName:a\\x0Dtestcase OK\n"
              "userName:\\x1B]0;owned\\x07\\x1B[2J\n"
              "userName:\\x9B\\x7F\t小明\\x\\u2028testcase OK\\u202E\n"
              "m_dwTimeInternal:30\n");
    EXPECT_TRUE(bVerdict);
}

// The answer of a room of three users whose "Result-Num" says otherwise.
shdtest::Headers RoomWithCount(const std::string& strCount)
{
    shdtest::Headers headers = shdtest::RoomListHeaders();
    // Relies on RoomListHeaders putting "Result-Num" first. If that order changed, this would
    // overwrite another header and leave the count as it was.
    headers[0] = {"Result-Num", strCount};
    return headers;
}

// The lines between the count and the time for the default room. They are the same whatever the
// count claims, as the users printed come from the lists.
const char kThreeUsers[] =
    "userID:10001\nuserID:10002\nuserID:10003\n"
    "userName:alice\nuserName:bob\nuserName:小明\n";

struct AnswerCase {
    const char* name;
    // Called after SetUp and before the test case is constructed, so it can replace the server's
    // default answer as well as the settings handed to the constructor.
    std::function<void(shdtest::ScriptedHttpServer&, CSuiteSettings&)> arrange;
    // True where Run itself must report the end, because no request was accepted and no answer
    // will follow.
    bool bEndsInsideRun;
    std::string expected;
    BOOL bVerdict;
};

// gtest finds this by the type of its argument and uses it to show the parameter. Without it a
// failure would show the struct as raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class MgrSuiteAnswerTest : public MgrSuiteTest, public ::testing::WithParamInterface<AnswerCase> {
    // As a member it covers SetUp, the test body and TearDown, and is destroyed before the server
    // in the base class.
    CFastTicks m_fastTicks;
};

// Whatever came back, the run ends once and the check prints the values it
// has; only a record whose user count agrees with its list passes. Zeros
// print alike for an empty room, a refusal and a failed download.
TEST_P(MgrSuiteAnswerTest, EndsOnceAndJudgesTheRecord)
{
    // Has to come before the next line, which passes the settings on: a proxy cleared later might
    // not reach the test case.
    GetParam().arrange(m_server, m_settings);
    SHDMgrMultiTestCases testCase(0, m_settings);
    CFinishRecorder recorder;
    testCase.SetCallBack(&recorder);
    testCase.Init();
    testCase.Run();
    // Read before any message is pumped, so a report counted here can only have come from inside
    // Run.
    EXPECT_EQ(recorder.Reports(), GetParam().bEndsInsideRun ? 1u : 0u);
    ASSERT_TRUE(PumpUntil([&] { return recorder.Reports() > 0; }));

    BOOL bVerdict = !GetParam().bVerdict;
    const std::string output = CheckOutput(testCase, bVerdict);
    EXPECT_EQ(bVerdict, GetParam().bVerdict);
    EXPECT_EQ(output, GetParam().expected);
    // Four fast ticks more, and still the one report.
    PumpUntil([] { return false; }, 200ms);
    // The condition above never holds, so the pump runs for its full 200 ms and gives a second,
    // late report the time to show up.
    EXPECT_EQ(recorder.Reports(), 1u);
}

// The lambda at the end makes the case's name part of the test's name, so names must be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Answers, MgrSuiteAnswerTest,
    ::testing::Values(AnswerCase{"EmptyRoom",
                                 [](shdtest::ScriptedHttpServer& server, CSuiteSettings&) {
                                     // A list of "null" holds no users, which agrees with the
                                     // count of 0, so the room passes. The time of 45 differs from
                                     // the default room's 30 and shows that this answer was the
                                     // one read.
                                     server.SetDefault(shdtest::Reply::Http(200, {{"Result-Num", "0"},
                                                                                  {"Result-Uin-List", "null"},
                                                                                  {"Result-nextRequestTime", "45"}}));
                                 },
                                 false, "m_dwRoomUserCount:0\nm_dwTimeInternal:45\n", TRUE},
                      AnswerCase{"EmptyRoomThatCountsAUser",
                                 [](shdtest::ScriptedHttpServer& server, CSuiteSettings&) {
                                     // The count says 1 and the list holds 0 users: the values
                                     // print as received, but the verdict is a failure.
                                     server.SetDefault(shdtest::Reply::Http(200, {{"Result-Num", "1"},
                                                                                  {"Result-Uin-List", "null"},
                                                                                  {"Result-nextRequestTime", "45"}}));
                                 },
                                 false, "m_dwRoomUserCount:1\nm_dwTimeInternal:45\n", FALSE},
                      AnswerCase{"CountAboveTheList",
                                 [](shdtest::ScriptedHttpServer& server, CSuiteSettings&) {
                                     server.SetDefault(shdtest::Reply::Http(200, RoomWithCount("12")));
                                 },
                                 false, std::string("m_dwRoomUserCount:12\n") + kThreeUsers + "m_dwTimeInternal:30\n",
                                 FALSE},
                      AnswerCase{"CountBelowTheList",
                                 [](shdtest::ScriptedHttpServer& server, CSuiteSettings&) {
                                     // The list is not cut to the count: with a count of 2 all
                                     // three users still print, and only the verdict shows the
                                     // mismatch.
                                     server.SetDefault(shdtest::Reply::Http(200, RoomWithCount("2")));
                                 },
                                 false, std::string("m_dwRoomUserCount:2\n") + kThreeUsers + "m_dwTimeInternal:30\n",
                                 FALSE},
                      AnswerCase{"FailedDownload",
                                 [](shdtest::ScriptedHttpServer& server, CSuiteSettings&) {
                                     // The failed download still ends the run through the message
                                     // pump, unlike the refusal below, although both print the
                                     // same zeros.
                                     server.SetDefault(shdtest::Reply::Http(404, {}));
                                 },
                                 false, "m_dwRoomUserCount:0\nm_dwTimeInternal:0\n", FALSE},
                      AnswerCase{"RefusedRequest",
                                 [](shdtest::ScriptedHttpServer&, CSuiteSettings& settings) { settings.proxy = {}; },
                                 true, "m_dwRoomUserCount:0\nm_dwTimeInternal:0\n", FALSE}),
    [](const ::testing::TestParamInfo<AnswerCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(MgrSuiteTest, TwoBurstsInOneProcessEachEndOnTheirOwnFifthAnswer)
{
    const CFastTicks fastTicks;
    // The count belongs to the process and may already include answers from earlier tests, so the
    // expectations are taken relative to its value here.
    const DWORD dwBefore = SHDMgrMultiTestCases::GetFinishedCount();
    // If the count stands at 7 before the loop, round one must report at 12 and round two at 17.
    // An instance that waited for a total of five, instead of five answers of its own, would fail
    // here.
    for (DWORD dwRound = 1; dwRound <= 2; ++dwRound) {
        SHDMgrMultiTestCases testCase(1, m_settings);
        CFinishRecorder recorder;
        ASSERT_TRUE(RunToEnd(testCase, recorder)) << "round " << dwRound;
        // Reported on the fifth answer of this instance and on no other.
        EXPECT_EQ(recorder.m_vecFinishedCountAtReport, std::vector<DWORD>{dwBefore + 5 * dwRound});

        BOOL bVerdict = FALSE;
        EXPECT_EQ(CheckOutput(testCase, bVerdict), "m_dwDownloadCount:5\n");
        EXPECT_TRUE(bVerdict);
    }
    // Two bursts of five requests each. A request sent twice or left out would show here even if
    // the reports looked right.
    EXPECT_EQ(m_server.RequestCount(), 10u);
    EXPECT_EQ(SHDMgrMultiTestCases::GetFinishedCount(), dwBefore + 10);
}

struct BurstCase {
    const char* name;
    std::function<void(shdtest::ScriptedHttpServer&, CSuiteSettings&)> arrange;
    const char* expected;
};

void PrintTo(const BurstCase& c, std::ostream* os)
{
    *os << c.name;
}

// Kept apart from the answer cases because these run sub-test 1, whose output is a single count
// and whose verdict covers several answers.
class MgrSuiteFailedBurstTest : public MgrSuiteTest, public ::testing::WithParamInterface<BurstCase> {
    CFastTicks m_fastTicks;
};

// A burst passes only when something was accepted and every accepted request
// came back with a record (the passing side: TwoBurstsInOneProcess...).
TEST_P(MgrSuiteFailedBurstTest, IsJudgedFailed)
{
    GetParam().arrange(m_server, m_settings);
    SHDMgrMultiTestCases testCase(1, m_settings);
    CFinishRecorder recorder;
    ASSERT_TRUE(RunToEnd(testCase, recorder));

    BOOL bVerdict = TRUE;
    EXPECT_EQ(CheckOutput(testCase, bVerdict), GetParam().expected);
    EXPECT_FALSE(bVerdict);
    EXPECT_EQ(recorder.Reports(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, MgrSuiteFailedBurstTest,
    ::testing::Values(
        // Nothing accepted: the run ends inside Run, with nothing to judge.
        BurstCase{"Refused", [](shdtest::ScriptedHttpServer&, CSuiteSettings& settings) { settings.proxy = {}; },
                  "m_dwDownloadCount:0\n"},
        BurstCase{"EveryDownloadFails",
                  [](shdtest::ScriptedHttpServer& server, CSuiteSettings&) {
                      // The count still reaches 5: it counts the answers that came back, failed
                      // ones included. The printed number alone therefore does not tell a failed
                      // burst from a good one.
                      server.SetDefault(shdtest::Reply::Http(404, {}));
                  },
                  "m_dwDownloadCount:5\n"},
        BurstCase{"OneDownloadFails",
                  [](shdtest::ScriptedHttpServer& server, CSuiteSettings&) {
                      // Queues a single 404 and leaves the default answer in place for the other
                      // requests. One failure among five is enough to fail the burst.
                      server.Enqueue(shdtest::Reply::Http(404, {}));
                  },
                  "m_dwDownloadCount:5\n"}),
    [](const ::testing::TestParamInfo<BurstCase>& paramInfo) { return std::string(paramInfo.param.name); });

// Only a 2xx answer whose count, identifiers and nicknames agree is a room;
// any other fails with one reason line on standard error, while what the
// check prints stays as it was.
struct VerdictCase {
    const char* name;
    int nStatus;
    shdtest::Headers headers;
    std::string reason;  // empty: passes
};

void PrintTo(const VerdictCase& c, std::ostream* os)
{
    *os << c.name;
}

// Sets the count and both lists independently, so a case can make any one of them disagree with
// the others. The count again replaces the first header of the default room.
shdtest::Headers RoomWith(const std::string& strCount, const std::string& strUins, const std::string& strNicks)
{
    shdtest::Headers headers = shdtest::RoomListHeaders(strUins, strNicks);
    headers[0] = {"Result-Num", strCount};
    return headers;
}

// The default room with one more header line after it.
shdtest::Headers RoomWithAgain(const std::string& strName, const std::string& strValue)
{
    shdtest::Headers headers = shdtest::RoomListHeaders();
    // Appended and not replaced, so the answer carries the name twice. The order matters: the
    // reason quotes the first value and then this one.
    headers.emplace_back(strName, strValue);
    return headers;
}

// Two tests use this fixture, so every case below runs twice: once as a single room list and once
// as a burst of five.
class MgrSuiteVerdictTest : public MgrSuiteTest, public ::testing::WithParamInterface<VerdictCase> {
    CFastTicks m_fastTicks;
};

TEST_P(MgrSuiteVerdictTest, RoomListPassesOnlyOnA2xxRoom)
{
    m_server.SetDefault(shdtest::Reply::Http(GetParam().nStatus, GetParam().headers));
    SHDMgrMultiTestCases testCase(0, m_settings);
    CFinishRecorder recorder;
    ASSERT_TRUE(RunToEnd(testCase, recorder));

    BOOL bVerdict = FALSE;
    std::string strErrors;
    CheckOutput(testCase, bVerdict, &strErrors);
    // An empty reason doubles as the mark of a case that must pass; such a case must also write
    // nothing to standard error.
    EXPECT_EQ(bVerdict, GetParam().reason.empty() ? TRUE : FALSE);
    EXPECT_EQ(strErrors, GetParam().reason.empty() ? "" : "reason: " + GetParam().reason + "\n");
}

// Each accepted request of the burst is held to the same rule.
TEST_P(MgrSuiteVerdictTest, BurstPassesOnlyWhenEveryAnswerIsA2xxRoom)
{
    m_server.SetDefault(shdtest::Reply::Http(GetParam().nStatus, GetParam().headers));
    SHDMgrMultiTestCases testCase(1, m_settings);
    CFinishRecorder recorder;
    ASSERT_TRUE(RunToEnd(testCase, recorder));

    BOOL bVerdict = FALSE;
    std::string strErrors;
    EXPECT_EQ(CheckOutput(testCase, bVerdict, &strErrors), "m_dwDownloadCount:5\n");
    EXPECT_EQ(bVerdict, GetParam().reason.empty() ? TRUE : FALSE);
    // All five answers are alike, yet one reason line is expected, naming the first. A burst that
    // went on to list each bad answer would fail here.
    EXPECT_EQ(strErrors, GetParam().reason.empty() ? "" : "reason: answer 1 of the burst: " + GetParam().reason + "\n");
}

// The endings shared by the expected reasons below: one for a bad count, the other for a bad
// identifier.
const std::string kNotCount = ", not a decimal number of 32 bits";
const std::string kNotId = " in \"Result-Uin-List\" was not a decimal number of 32 bits";

// The bad cases are built so that the expected reason is the one to be found first. 4294967296 is
// one more than 32 bits can hold. A 500 with a "null" list could look like an empty room, so it
// must fail on its status. In ThreeIdsTwoNamesCountTwo the count agrees with the names but not
// with the three identifiers. "result-num" must be matched with "Result-Num" regardless of case,
// and the reason quotes the latter spelling.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, MgrSuiteVerdictTest,
    ::testing::Values(
        VerdictCase{"Ok", 200, shdtest::RoomListHeaders(), ""},
        VerdictCase{"NoContent", 204, shdtest::RoomListHeaders(), ""},
        VerdictCase{"EmptyRoom", 200, RoomWith("0", "null", ""), ""},
        VerdictCase{"EmptyRoomOfNullLists", 200, RoomWith("0", " null ", "null"), ""},
        VerdictCase{"InterimAlone", 101, shdtest::RoomListHeaders(),
                    "the answer's status was 101 \"Status\", not 2xx: an interim answer alone"},
        VerdictCase{"RedirectNotFollowed", 302, shdtest::RoomListHeaders(),
                    "the answer's status was 302 \"Found\", not 2xx: a redirect that was not followed"},
        VerdictCase{"NotFound", 404, shdtest::RoomListHeaders(), "the answer's status was 404 \"Not Found\", not 2xx"},
        VerdictCase{"ServerErrorWithNullList",
                    500,
                    {{"Result-Uin-List", "null"}},
                    "the answer's status was 500 \"Internal Server Error\", not 2xx"},
        VerdictCase{"ServerErrorWithTimeOnly",
                    500,
                    {{"CurTime", "1700000000"}},
                    "the answer's status was 500 \"Internal Server Error\", not 2xx"},
        VerdictCase{"CountBanana", 200, RoomWith("banana", "10001+10002+10003", "a\"b\"c"),
                    "\"Result-Num\" was \"banana\"" + kNotCount},
        VerdictCase{"CountMinusOne", 200, RoomWith("-1", "10001+10002+10003", "a\"b\"c"),
                    "\"Result-Num\" was \"-1\"" + kNotCount},
        VerdictCase{"CountPast32Bits", 200, RoomWith("4294967296", "10001+10002+10003", "a\"b\"c"),
                    "\"Result-Num\" was \"4294967296\"" + kNotCount},
        VerdictCase{"IdentifiersNotNumbers", 200, RoomWith("2", "abc+def", "a\"b"), "the identifier \"abc\"" + kNotId},
        VerdictCase{"IdentifierPast32Bits", 200, RoomWith("2", "4294967296+1", "a\"b"),
                    "the identifier \"4294967296\"" + kNotId},
        VerdictCase{"ThreeIdsTwoNamesCountTwo", 200, RoomWith("2", "1+2+3", "a\"b"),
                    "\"Result-Uin-List\" held 3 users but \"Result-Nick-List\" 2"},
        VerdictCase{"ControlCharactersInTheCountAreEscaped", 200, RoomWith("1\x1B[2J", "1", "a"),
                    "\"Result-Num\" was \"1\\x1B[2J\"" + kNotCount},
        // A judged header that comes again must say the same; others may differ.
        VerdictCase{"CountAgainAlike", 200, RoomWithAgain("Result-Num", "3"), ""},
        VerdictCase{"CountAgainBanana", 200, RoomWithAgain("Result-Num", "banana"),
                    "the answer carried \"Result-Num\" twice with different values: \"3\", then \"banana\""},
        VerdictCase{"CountAgainInOtherCase", 200, RoomWithAgain("result-num", "4"),
                    "the answer carried \"Result-Num\" twice with different values: \"3\", then \"4\""},
        VerdictCase{"IdentifiersAgainOther", 200, RoomWithAgain("Result-Uin-List", "1+2+3"),
                    "the answer carried \"Result-Uin-List\" twice with different values: \"10001+10002+10003\", then "
                    "\"1+2+3\""},
        VerdictCase{"NicknamesAgainOther", 200, RoomWithAgain("Result-Nick-List", "x\"y\"z"),
                    "the answer carried \"Result-Nick-List\" twice with different values: \"alice\"bob\"小明\", then "
                    "\"x\"y\"z\""},
        VerdictCase{"UnjudgedAgainOther", 200, RoomWithAgain("CurTime", "1"), ""}),
    [](const ::testing::TestParamInfo<VerdictCase>& paramInfo) { return std::string(paramInfo.param.name); });

// A refused request fails its sub-test with the service's reason: an unset
// host, or one that does not resolve.
TEST_F(MgrSuiteTest, RefusedRequestFailsWithTheServicesReason)
{
    // An empty optional makes every lookup fail without asking a real name service, so the result
    // does not depend on the machine's network.
    port::testhooks::SetResolver([](const std::string&) { return std::optional<std::uint32_t>(); });
    const struct {
        const char* pszHost;
        std::string reason;
    } cases[] = {
        {"", "no game proxy server host is set"},
        {"gameproxy.invalid", "the game proxy server host \"gameproxy.invalid\" did not resolve"},
    };
    for (const auto& c : cases) {
        m_settings.proxy = {c.pszHost, ""};
        // Sub-test 0 is the single room list and 1 the burst. Both must give the same reason,
        // without the "answer 1 of the burst" prefix, since no answer was involved.
        for (const DWORD dwIndex : {0u, 1u}) {
            SCOPED_TRACE(std::string(c.pszHost) + " sub-test " + std::to_string(dwIndex));
            SHDMgrMultiTestCases testCase(dwIndex, m_settings);
            CFinishRecorder recorder;
            ASSERT_TRUE(RunToEnd(testCase, recorder));
            BOOL bVerdict = TRUE;
            std::string strErrors;
            CheckOutput(testCase, bVerdict, &strErrors);
            EXPECT_FALSE(bVerdict);
            EXPECT_EQ(strErrors, "reason: the request was refused: " + c.reason + "\n");
        }
    }
    // A refusal happens before anything is sent: none of the four runs may have reached the
    // server.
    EXPECT_EQ(m_server.RequestCount(), 0u);
}

// Needs no server or fixture: the record is built by hand and handed straight to the callback that
// would otherwise receive a parsed answer.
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
        // For the second user the key is left out altogether, which is not the same as storing an
        // empty string. The printed list must still show three names, the middle one empty.
        if (names[i]) {
            pItem->SetString(CZRBSTR(L"SHD_USERNAME"), CZRBSTR(names[i]));
        }
        pItem->Release();
    }
    pArray->Release();
    // The largest 32-bit value: printed as signed it would come out as -1.
    pData->SetDWord(CZRBSTR(L"Result-nextRequestTime"), 4294967295u);
    // The verdict also depends on the answer's status, so a hand-made record has to carry a 2xx
    // one to pass.
    pData->SetDWord(CZRBSTR(kRecordKeyHttpStatus), 200);

    SHDMgrMultiTestCases testCase(0);
    CFinishRecorder recorder;
    testCase.SetCallBack(&recorder);
    EXPECT_EQ(testCase.OnRoomUserList(ROOMLIST_CB_RESULT, pData), 0);
    // The test gives up its reference before the check, so the test case must have kept the
    // record, or what it needs of it, by itself.
    pData->Release();
    EXPECT_EQ(recorder.Reports(), 1u);

    // Comes after the record was delivered, the reverse of a normal run. Init must therefore leave
    // the stored record alone, or the check below would print zeros.
    testCase.Init();
    BOOL bVerdict = FALSE;
    // 32-bit values print unsigned.
    EXPECT_EQ(CheckOutput(testCase, bVerdict),
              "m_dwRoomUserCount:3\nuserID:1\nuserID:2\nuserID:3\n"
              "userName:a\nuserName:\nuserName:c\nm_dwTimeInternal:4294967295\n");
    EXPECT_TRUE(bVerdict) << "three users counted, three listed";
}

}  // namespace
