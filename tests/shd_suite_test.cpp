// The direct downloader suite, sub-test by sub-test, against the scripted
// loopback server, compared on what it prints.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DownloaderTestPeer.h"
#include "MessageBoxRecorder.h"
#include "SHDMultiTestCases.h"
#include "ScriptedHttpServer.h"
#include "ShdSuiteTestPeer.h"
#include "SocketCompat.h"
#include "Systems.h"
#include "TestSupport.h"
#include "port/crt.h"
#include "port/escape.h"
#include "port/msgbox.h"
#include "port/thread.h"

namespace {

using namespace std::chrono_literals;
using shdtest::MatchesRegex;
using shdtest::Reply;

// The target holds path and query only, without a host, because it is compared with the target the
// scripted server recorded for the request.
const char kTarget[] = "/?cmd=GetRoomUserList&roomtype=1&roomid=0&gameid=2104833&groupid=1";

// A plain int is enough because RunSubTest reads the counter only on its own thread and expects
// the report to arrive inside Run. The count, rather than a flag, lets a second report show.
class CountingCallBack : public ITestCaseCallBack {
public:
    void OnTestCaseFinished() override { ++m_nFinished; }
    int m_nFinished = 0;
};

// The verdict and both texts are plain copies, so they stay valid after the suite object they came
// from has been deleted.
struct Outcome {
    BOOL bPassed;
    std::string strPrinted;
    std::string strErrors;  // what went to standard error: a failed verdict's reason
};

// Drives one sub-test as the test-case manager does and returns its verdict
// and everything it printed, deletion included.
// arrange, when given, runs after Init.
Outcome RunSubTest(DWORD dwIndex, const CSuiteSettings& settings,
                   const std::function<void(SHDMultiTestCases&)>& arrange = {})
{
    // The suite is handed a pointer to this local object, so the suite has to be deleted before
    // the function returns.
    CountingCallBack callBack;
    // One object is held through two pointers: arrange needs the concrete type to reach the
    // downloader, while every other step goes through the interface. Only pTestCase is deleted.
    auto* pSuite = new SHDMultiTestCases(dwIndex, settings);
    ITestCase* pTestCase = pSuite;
    pTestCase->SetCallBack(&callBack);
    pTestCase->Init();
    if (arrange) {
        arrange(*pSuite);
    }
    std::wstring strErrors;
    // The observer captures strErrors by reference, so it must be taken out again before this
    // function returns. It keeps standard error only; standard output is left to the capture
    // below.
    port::SetConsoleObserver([&](std::FILE* stream, const std::wstring& text) {
        if (stream == stderr) {
            strErrors += text;
        }
    });
    // The capture starts after Init and arrange, so whatever those print is not part of
    // strPrinted, and the expected texts begin with what Run prints.
    shdtest::CStdoutCapture capture;
    capture.Start();
    pTestCase->Run();
    // The count is taken before Check and the deletion. If Run reports zero or two times, the
    // first expectation below fails; if Check or the destructor reports once more, this copy stays
    // at 1 and only the second one fails.
    const int nFinishedInRun = callBack.m_nFinished;
    const BOOL bPassed = pTestCase->Check();
    // The deletion comes before capture.Stop so that output of the destructor, and of downloads it
    // waits for, still lands in strPrinted.
    delete pTestCase;
    capture.Stop();
    // An empty function replaces the observer, since a later write to standard error would
    // otherwise append to a string that no longer exists.
    port::SetConsoleObserver({});
    Outcome outcome{bPassed, capture.Text(), crt::ToUtf8(strErrors)};
    EXPECT_EQ(nFinishedInRun, 1) << "sub-test " << dwIndex << " must report the end of its run once, inside Run";
    EXPECT_EQ(callBack.m_nFinished, 1);
    return outcome;
}

// Builds the heading a sub-test prints first: a newline, the index, a comma, the name and a
// newline. The index goes straight into the table, so it must be 0 to 5, and the order of the
// names must follow the sub-test numbers.
std::string Title(DWORD dwIndex)
{
    static const char* const names[] = {
        "流程测试,使测试接口直接读取成员变量", "流程测试,使查询接口查询结果", "逻辑测试,开多线程后SHD是否可以正确析构",
        "逻辑测试,最大线程限制是否生效",       "性能测试,内存检测",           "逻辑测试,TaskIndex唯一性检测",
    };
    return "\n" + std::to_string(dwIndex) + "," + names[dwIndex] + "\n";
}

// StoreSizes(1, 0, 9) gives the lines MapResultIndex:1, MapHInternetIndex:0 and VecQueryName:9,
// each ended by a newline.
std::string StoreSizes(unsigned uResults, unsigned uOpen, unsigned uNames)
{
    return "MapResultIndex:" + std::to_string(uResults) + "\nMapHInternetIndex:" + std::to_string(uOpen) +
           "\nVecQueryName:" + std::to_string(uNames) + "\n";
}

// Turns each wide character into one char, which keeps the text intact for ASCII only. That
// suffices for HTTP header names, and must not be used for header values.
std::string NarrowName(const wchar_t* pszName)
{
    const std::wstring str(pszName);
    return std::string(str.begin(), str.end());
}

// Each test gets its own server, message box recorder and settings. A test scripts the server's
// answer and adjusts m_settings first, then calls RunSubTest, which hands the settings to a new
// suite.
class ShdSuiteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A client that honours these variables would send the loopback requests to a proxy, and
        // the server's request counts would no longer hold. Both spellings are blanked.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
            shdtest::SetEnv(name, "");
        }
        m_pBoxes = std::make_unique<shdtest::CMessageBoxRecorder>();
        PointAt(m_server.Address());
    }
    void TearDown() override
    {
        // The worker threads must be gone before the recorder is: a download that fails late may
        // still raise a message box, which has to reach the recorder. The wait is bounded, so a
        // hung worker fails the test instead of blocking it.
        EXPECT_TRUE(port::WaitForWorkerThreads(20000));
        m_pBoxes.reset();
    }

    // Declared first, so it is constructed before SetUp blanks the variables and destroyed last,
    // after the server and the recorder.
    shdtest::CScopedEnv m_env{{"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}};

    void PointAt(const std::string& strAddress) { m_settings.strTestServer = shdtest::Wide(strAddress); }

    // The boxes of the whole test so far are returned, not those of the last run alone, so a test
    // that runs two sub-tests sees both together.
    std::vector<std::wstring> Boxes() { return m_pBoxes->Texts(); }

    shdtest::ScriptedHttpServer m_server;
    std::unique_ptr<shdtest::CMessageBoxRecorder> m_pBoxes;
    CSuiteSettings m_settings;
};

TEST_F(ShdSuiteTest, QueryResultPrintsTheNineValuesAndTheStoreSizes)
{
    const shdtest::Headers room = shdtest::RoomListHeaders();
    m_server.SetDefault(Reply::Http(200, room));

    const Outcome outcome = RunSubTest(1, m_settings);

    std::string strExpected = Title(1);
    // The expected lines follow the order of g_szQueryName, not the order in which the server
    // sends the headers.
    for (const wchar_t* pszName : g_szQueryName) {
        // A listed name that the answer lacks leaves this empty, and the expected line is then the
        // name and a colon alone. With duplicates the first header wins.
        std::string strValue;
        for (const auto& [name, value] : room) {
            if (name == NarrowName(pszName)) {
                strValue = value;
                break;
            }
        }
        strExpected += NarrowName(pszName) + ":" + strValue + "\n";
    }
    // The sizes are printed twice: first with the one result held, then with the store emptied.
    // The nine query names stay in both.
    strExpected += StoreSizes(1, 0, 9) + StoreSizes(0, 0, 9);
    EXPECT_EQ(outcome.strPrinted, strExpected);
    EXPECT_TRUE(outcome.bPassed);

    const auto vecRequests = m_server.Requests();
    ASSERT_EQ(vecRequests.size(), 1u);
    EXPECT_EQ(vecRequests[0].target, kTarget);
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(ShdSuiteTest, ReadMembersPrintsTheStoreInNameOrder)
{
    const shdtest::Headers room = shdtest::RoomListHeaders();
    m_server.SetDefault(Reply::Http(200, room));

    const Outcome outcome = RunSubTest(0, m_settings);

    // The map puts the names in byte order, as the printed store is. Capitals come before small
    // letters, so Result-Uin-List precedes Result-nextRequestTime.
    const std::map<std::string, std::string> sorted(room.begin(), room.end());
    std::string strExpected = Title(0) + "MapIndex size:1\nMapInfo size:9\n";
    for (const auto& [name, value] : sorted) {
        strExpected += "key:" + name + "\nvalue:" + value + "\n";
    }
    EXPECT_EQ(outcome.strPrinted, strExpected);
    EXPECT_TRUE(outcome.bPassed);
}

TEST_F(ShdSuiteTest, FlowTestsFailWhenTheServerIsUnreachable)
{
    shdtest::RefusingPort refusing;
    PointAt("127.0.0.1:" + std::to_string(refusing.Port()));

    for (DWORD dwIndex : {0u, 1u}) {
        SCOPED_TRACE(dwIndex);
        const Outcome outcome = RunSubTest(dwIndex, m_settings);
        EXPECT_FALSE(outcome.bPassed);
        // A failed download prints the title and nothing more: no sizes and no values. The reason
        // goes to standard error.
        EXPECT_EQ(outcome.strPrinted, Title(dwIndex));
        EXPECT_EQ(outcome.strErrors,
                  "reason: HttpSendRequest failed with 12029 ERROR_INTERNET_CANNOT_CONNECT: the "
                  "connection to the server was refused or could not be made\n");
    }
    // The boxes are raised by the downloads, so the workers are waited for before the boxes are
    // counted. Two are expected, one for each sub-test of the loop.
    EXPECT_TRUE(port::WaitForWorkerThreads(20000));
    EXPECT_EQ(Boxes(), std::vector<std::wstring>(2, L"HttpSendRequest ErrorCode:12029"));
}

TEST_F(ShdSuiteTest, WithoutATestServerTheDownloadFailsAtCracking)
{
    if (shdtest::kWindows) {
        GTEST_SKIP() << "WinINet cracks \"http:///\" (no host) and fails only at InternetConnect";
    }
    // SetUp has already filled in the server's address, so it is cleared here. The server keeps
    // running, which lets the request count at the end show that nothing was sent.
    m_settings.strTestServer.clear();

    const Outcome outcome = RunSubTest(1, m_settings);
    EXPECT_FALSE(outcome.bPassed);
    EXPECT_EQ(outcome.strPrinted, Title(1));
    EXPECT_TRUE(port::WaitForWorkerThreads(20000));
    const auto vecBoxes = Boxes();
    ASSERT_EQ(vecBoxes.size(), 1u);
    // Only the start of the text is compared, which leaves the error code open.
    EXPECT_EQ(vecBoxes[0].rfind(L"InternetCrackUrl ErrorCode:", 0), 0u);
    EXPECT_EQ(m_server.RequestCount(), 0u);
}

TEST_F(ShdSuiteTest, ReadMembersFailsWithoutAnyListedHeader)
{
    m_server.SetDefault(Reply::Http(200, {{"X-Other", "1"}}));
    const Outcome outcome = RunSubTest(0, m_settings);
    EXPECT_FALSE(outcome.bPassed);
    EXPECT_EQ(outcome.strPrinted, Title(0));
    EXPECT_EQ(outcome.strErrors,
              "reason: the answer (status 200) carried none of the listed headers: \"Result-Num\", "
              "\"Result-Uin-List\", \"Result-Nick-List\", \"Result-RoomType\", \"Result-RoomID\", \"Result-GroupID\", "
              "\"Result-nextRequestTime\", \"User-ReturnCode\", \"CurTime\"\n");
    // The download itself succeeded, so no box appears; the missing headers are a matter of the
    // verdict and its reason only.
    EXPECT_TRUE(Boxes().empty());
}

// Headers come back whatever the status, and both flow tests print them as
// ever; only a 2xx answer passes, and any other fails with its status named.
TEST_F(ShdSuiteTest, FlowTestsPassOnlyOnA2xxAnswer)
{
    const struct {
        int nStatus;
        const char* pszReason;  // null: passes
    } cases[] = {
        {200, nullptr},
        {204, nullptr},
        {101, "the answer's status was 101 \"Status\", not 2xx: an interim answer alone"},
        {302, "the answer's status was 302 \"Found\", not 2xx: a redirect that was not followed"},
        {404, "the answer's status was 404 \"Not Found\", not 2xx"},
        {405,
         "the answer's status was 405 \"Method Not Allowed\", not 2xx: the server does not take the request's "
         "method \"Get\""},
        {500, "the answer's status was 500 \"Internal Server Error\", not 2xx"},
        {501,
         "the answer's status was 501 \"Not Implemented\", not 2xx: the server does not take the request's "
         "method \"Get\""},
    };
    const shdtest::Headers room = shdtest::RoomListHeaders();
    // Holds one reference text per sub-test, taken from the first case, status 200. Every later
    // status is compared with it, so the first case must remain one whose output is known to be
    // right.
    std::string strPrinted[2];
    for (const auto& c : cases) {
        m_server.SetDefault(Reply::Http(c.nStatus, room));
        for (const DWORD dwIndex : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << "status " << c.nStatus << ", sub-test " << dwIndex);
            const Outcome outcome = RunSubTest(dwIndex, m_settings);
            EXPECT_EQ(outcome.bPassed, c.pszReason == nullptr ? TRUE : FALSE);
            // A passing run must leave standard error empty, so a stray warning fails the test as
            // well.
            EXPECT_EQ(outcome.strErrors, c.pszReason == nullptr ? "" : "reason: " + std::string(c.pszReason) + "\n");
            // The console reads the same, whatever the verdict.
            if (strPrinted[dwIndex].empty()) {
                strPrinted[dwIndex] = outcome.strPrinted;
            }
            EXPECT_EQ(outcome.strPrinted, strPrinted[dwIndex]);
        }
    }
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(ShdSuiteTest, DestroyBusyWaitsForTheLastFiveDownloads)
{
    // Every answer takes a while, so the last five are still running when the
    // downloader is deleted. The server closes each connection, and says so: a
    // client that pooled it would send a later request into a closed socket,
    // and Wine's WinINet gives that request up instead of trying again.
    m_server.SetDefault(Reply().Delay(300ms).Send(
        "HTTP/1.1 200 OK\r\nResult-Num: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    const Outcome outcome = RunSubTest(2, m_settings);

    const std::string strHead = Title(2) + "m_dwDeleteTime:";
    // This has to be an ASSERT: with output shorter than the heading, the substr below would
    // throw.
    ASSERT_EQ(outcome.strPrinted.substr(0, strHead.size()), strHead);
    const std::string strTime = outcome.strPrinted.substr(strHead.size());
    ASSERT_THAT(strTime, MatchesRegex("[0-9]+\n"));
    // The answers are delayed by 300 ms, but the last downloads may already have run for a while
    // when the deletion starts, so the bound leaves 100 of that as margin. The newline at the end
    // does not disturb stoul.
    EXPECT_GE(std::stoul(strTime), 200u);
    // Five started, ten collected and replaced, five waited for.
    EXPECT_EQ(m_server.RequestCount(), 15u);
}

TEST_F(ShdSuiteTest, ThreadLimitRefusesTheSixthTask)
{
    m_server.SetDefault(Reply::Http(200, shdtest::RoomListHeaders()));
    const Outcome outcome = RunSubTest(3, m_settings);
    EXPECT_TRUE(outcome.bPassed);
    // Task index 0 means that the task was refused. The request count of 5 below shows that the
    // sixth task never reached the server.
    EXPECT_EQ(outcome.strPrinted, Title(3) + StoreSizes(0, 0, 9) + "m_dwExcessTaskIndex:0\n");
    EXPECT_EQ(m_server.RequestCount(), 5u);
}

// A downloader that takes a sixth task fails the sub-test, which says why.
TEST_F(ShdSuiteTest, ThreadLimitFailsWithItsReasonWhenTheSixthTaskIsTaken)
{
    m_server.SetDefault(Reply::Http(200, shdtest::RoomListHeaders()));
    // The hook runs after Init and before Run, so the raised limit is in place when the sub-test
    // adds its tasks, and the sixth one fits.
    const Outcome outcome = RunSubTest(3, m_settings, [](SHDMultiTestCases& suite) {
        CDownloaderTestPeer::SetMaxThreadCount(CShdSuiteTestPeer::Downloader(suite), 6);
    });
    EXPECT_FALSE(outcome.bPassed);
    const std::size_t nAt = outcome.strPrinted.find("m_dwExcessTaskIndex:");
    ASSERT_NE(nAt, std::string::npos) << outcome.strPrinted;
    // The label m_dwExcessTaskIndex: is 20 characters long, so the number starts at nAt + 20 and
    // runs up to the newline. For an index of 6 the length works out as 1. The ASSERT above keeps
    // npos out of this arithmetic.
    const std::string strIndex = outcome.strPrinted.substr(nAt + 20, outcome.strPrinted.find('\n', nAt) - nAt - 20);
    EXPECT_NE(strIndex, "0");
    EXPECT_EQ(outcome.strErrors,
              "reason: the sixth task was not refused: AddTask gave it task index " + strIndex + "\n");
}

TEST_F(ShdSuiteTest, MemoryWritesAThousandTimingsAndTenDots)
{
    const shdtest::CTempDir dir("shd_suite");
    ASSERT_FALSE(dir.Path().empty());
    const std::string strLog = (dir.Path() / "timings.txt").string();
    {
        // A file from an earlier run is replaced, not appended to.
        std::ofstream stale(strLog);
        // With 1500 old lines, appending would leave 2500 instead of 1000, and a line that reads
        // stale also fails the digits check below. The inner scope closes the file before the
        // sub-test opens it.
        for (int i = 0; i < 1500; ++i) {
            stale << "stale\n";
        }
    }
    m_settings.strMemoryLog = shdtest::Wide(strLog);
    m_server.SetDefault(Reply::Http(200, shdtest::RoomListHeaders()));

    const Outcome outcome = RunSubTest(4, m_settings);
    const std::string strHead = Title(4) + "..........\n" + StoreSizes(0, 0, 9);
    EXPECT_EQ(outcome.strPrinted.substr(0, strHead.size()), strHead);
    // The check above does not stop the test, so the output may be shorter than the heading. The
    // min keeps the offset within the text, where substr would otherwise throw; the regex then
    // fails on an empty rest.
    EXPECT_THAT(outcome.strPrinted.substr(std::min(strHead.size(), outcome.strPrinted.size())),
                MatchesRegex("m_dwMemoryStart:\t[0-9]+\nm_dwMemoryEnd:\t[0-9]+\n"));
    EXPECT_EQ(m_server.RequestCount(), 1000u);

    std::ifstream log(strLog);
    std::string strLine;
    int nLines = 0;
    while (std::getline(log, strLine)) {
        ++nLines;
        EXPECT_THAT(strLine, MatchesRegex("[0-9]+")) << "line " << nLines;
    }
    EXPECT_EQ(nLines, 1000);
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(ShdSuiteTest, IndexUniqueOnlyPrintsItsText)
{
    const Outcome outcome = RunSubTest(5, m_settings);
    // The expected text has no newline at its end. The request count of 0 confirms that nothing
    // was downloaded.
    EXPECT_EQ(outcome.strPrinted, Title(5) + "考虑到这个测试要进行4294967296次以上才会有可信结果,还是算了吧");
    EXPECT_EQ(m_server.RequestCount(), 0u);
}

struct LogFailureCase {
    const char* name;
    std::string strPath;  // "<dir>" stands for a fresh directory
    // An errno value. The test turns it into words with strerror, so the expected message follows
    // the wording of the C library in use.
    int nError;
    std::string strShown = "";  // the path as the box names it, when not as given
    // Why the case cannot run on Windows, if it cannot.
    const char* pszNotOnWindows = nullptr;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter;
// without it, it would dump the raw bytes of the struct.
void PrintTo(const LogFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

// Adds a parameter to the existing fixture, so the TEST_P cases share its server, settings and
// recorder.
class ShdSuiteLogFailureTest : public ShdSuiteTest, public ::testing::WithParamInterface<LogFailureCase> {};

// A log that cannot be written is named with the reason on standard error;
// the memory sub-test still prints everything and passes.
TEST_P(ShdSuiteLogFailureTest, IsReportedOnStandardErrorAndTheSubTestStillPasses)
{
    if (shdtest::kWindows && GetParam().pszNotOnWindows != nullptr) {
        GTEST_SKIP() << GetParam().pszNotOnWindows;
    }
    const shdtest::CTempDir dir("shd_suite");
    ASSERT_FALSE(dir.Path().empty());
    // The parameters are built before any test runs, when no temporary folder exists yet, so the
    // placeholder is replaced only here.
    const std::string strPath = GetParam().strPath == "<dir>" ? dir.Path().string() : GetParam().strPath;
    m_settings.strMemoryLog = shdtest::Wide(strPath);
    m_server.SetDefault(Reply::Http(200, shdtest::RoomListHeaders()));

    const Outcome outcome = RunSubTest(4, m_settings);
    EXPECT_TRUE(outcome.bPassed);
    EXPECT_THAT(outcome.strPrinted, MatchesRegex("\n4,.*\n\\.{10}\nMapResultIndex:0\nMapHInternetIndex:0\n"
                                                 "VecQueryName:9\nm_dwMemoryStart:\t[0-9]+\nm_dwMemoryEnd:\t[0-9]+\n"));
    // The expected text uses strShown when the path is printed differently from how it was given,
    // and the path itself otherwise.
    EXPECT_EQ(outcome.strErrors, "warning: cannot write the memory log " +
                                     (GetParam().strShown.empty() ? strPath : GetParam().strShown) + ": " +
                                     std::strerror(GetParam().nError) + "\n");
    // No box: at a console it would hold the run until someone answered it.
    EXPECT_TRUE(Boxes().empty());
}

// The name field becomes the end of the test's name, as in
// Paths/ShdSuiteLogFailureTest.IsReportedOnStandardErrorAndTheSubTestStillPasses/FullDisk, so it
// must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Paths, ShdSuiteLogFailureTest,
    ::testing::Values(LogFailureCase{"Directory", "<dir>", EISDIR, "", "the C run-time names a folder by EACCES"},
                      LogFailureCase{"MissingDirectory", "/nonexistent-shd/test.txt", ENOENT},
                      // Opens fine; the full disk shows at the flush.
                      LogFailureCase{"FullDisk", "/dev/full", ENOSPC},
                      // A path cannot forge a line of its own.
                      LogFailureCase{"ControlCharacters", "/nonexistent-shd/a\r\nOK\x1B[2J", ENOENT,
                                     "/nonexistent-shd/a\\x0D\\x0AOK\\x1B[2J",
                                     "the C run-time names such a name by EINVAL"}),
    [](const ::testing::TestParamInfo<LogFailureCase>& paramInfo) { return std::string(paramInfo.param.name); });

// Control characters in a header value print as escapes in both flow tests,
// so that one value is one line and cannot forge a verdict.
TEST_F(ShdSuiteTest, HeaderValueControlCharactersPrintAsEscapes)
{
    shdtest::Headers room = shdtest::RoomListHeaders();
    // The header is replaced by position, so index 3 must be Result-RoomType in the shared list.
    // The bytes C2 9B are the UTF-8 form of the single control character U+009B, hence one escape,
    // \x9B, in the expected text. The tab, the backslash and the Chinese character pass through
    // unchanged.
    room[3] = {"Result-RoomType", "1\rtestcase OK (spoofed)\x1B]2;t\x07\xC2\x9B\x7F\t小\\"};
    m_server.SetDefault(Reply::Http(200, room));
    const std::string strEscaped = "1\\x0Dtestcase OK (spoofed)\\x1B]2;t\\x07\\x9B\\x7F\t小\\";

    const Outcome readMembers = RunSubTest(0, m_settings);
    EXPECT_TRUE(readMembers.bPassed);
    // The search includes the line before and the start of the next key, which proves that the
    // value takes up exactly one line.
    EXPECT_NE(readMembers.strPrinted.find("\nkey:Result-RoomType\nvalue:" + strEscaped + "\nkey:"), std::string::npos)
        << readMembers.strPrinted;

    const Outcome queryResult = RunSubTest(1, m_settings);
    EXPECT_TRUE(queryResult.bPassed);
    EXPECT_NE(queryResult.strPrinted.find("\nResult-RoomType:" + strEscaped + "\nResult-RoomID:0\n"), std::string::npos)
        << queryResult.strPrinted;

    for (const std::string* pPrinted : {&readMembers.strPrinted, &queryResult.strPrinted}) {
        EXPECT_EQ(pPrinted->find_first_of("\r\x1B\x07\x7F"), std::string::npos);
        // The two bytes are searched for as a pair, because either one alone may be part of an
        // ordinary UTF-8 character.
        EXPECT_EQ(pPrinted->find("\xC2\x9B"), std::string::npos);
    }
}

TEST(ServerTextTest, ConsoleEscapingTouchesExactlyTheControlCharacters)
{
    const struct {
        std::wstring strIn;
        std::wstring strOut;
    } cases[] = {
        {L"", L""},
        {L"alice 小明 \\x41 ~", L"alice 小明 \\x41 ~"},  // clean text, backslash included, as it is
        {L"a\tb", L"a\tb"},
        {std::wstring(L"a\0b", 3), L"a\\x00b"},
        {L"\x01\n\r\x1F\x20", L"\\x01\\x0A\\x0D\\x1F "},
        {L"\x7E\x7F\x80\x9F\xA0", L"\x7E\\x7F\\x80\\x9F\xA0"},
        {L"\x1B[2J\x1B]0;t\x07", L"\\x1B[2J\\x1B]0;t\\x07"},
        // What ends a line for a Unicode-aware reader, or turns a line around.
        {L"a\x85testcase OK\u2028testcase OK\u2029b", L"a\\x85testcase OK\\u2028testcase OK\\u2029b"},
        {L"\u200E\u200F\u202A\u202B\u202C\u202D\u202E", L"\\u200E\\u200F\\u202A\\u202B\\u202C\\u202D\\u202E"},
        {L"\u2066\u2067\u2068\u2069", L"\\u2066\\u2067\\u2068\\u2069"},
        // Their neighbours are text.
        {L"\u200D\u2027\u202F\u2065\u206A", L"\u200D\u2027\u202F\u2065\u206A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(port::EscapeOutsideText(c.strIn), c.strOut) << crt::ToUtf8(c.strIn);
    }
}

}  // namespace
