// The console program end to end: shd-harness, with no terminal on its
// standard input, against a running shd-proxy-standin on loopback. Its whole
// standard output must be the expected transcript, line by line.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ScriptedHttpServer.h"
#include "StandinProcess.h"
#include "TestSupport.h"

using namespace std::chrono_literals;

namespace {

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// One line of the transcript: text as it stands, or a pattern for a figure
// that varies from run to run.
struct ExpectedLine {
    std::string text;
    bool bPattern = false;
};

ExpectedLine Line(std::string text)
{
    return {std::move(text), false};
}
ExpectedLine Pattern(std::string pattern)
{
    return {std::move(pattern), true};
}

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(m_tmp.Path().empty()); }

    shdtest::CTempDir m_tmp{"shd-e2e"};

    // The program's environment: the test's own, with the settings replaced.
    std::vector<std::string> Environment(const std::string& strAddress) const
    {
        return shdtest::HarnessEnvironment(m_dir / "memory.txt",
                                           {"SHD_PROXY_HOST=" + strAddress, "SHD_TEST_SERVER=" + strAddress});
    }

    const std::filesystem::path& m_dir = m_tmp.Path();
};

TEST_F(EndToEndTest, HarnessAgainstStandInPrintsTheWholeTranscriptAndSucceeds)
{
    shdtest::CStandinProcess standin(SHD_STANDIN_PATH, {});
    const unsigned nPort = standin.WaitListening(10s);
    ASSERT_NE(nPort, 0u) << standin.Output();
    const std::string strAddress = "127.0.0.1:" + std::to_string(nPort);

    shdtest::ChildProcess harness(SHD_HARNESS_PATH, {}, Environment(strAddress), m_dir / "harness.out",
                                  m_dir / "harness.err");
    ASSERT_TRUE(harness.Started());
    const int nExitCode = harness.Wait(90s);
    const std::string strErr = shdtest::ReadWholeFile(m_dir / "harness.err");
    EXPECT_EQ(nExitCode, 0) << "standard error:\n" << strErr;
    // No warning, message box or assertion on the way: only the summary.
    EXPECT_TRUE(std::regex_match(strErr, std::regex("shd-harness: 4 test cases run: 4 OK, 0 Failed, 0 skipped, "
                                                    "[0-9]+\\.[0-9]{3} s\n")))
        << strErr;

    standin.Signal(SIGTERM);
    EXPECT_EQ(standin.Wait(15s), 0) << "the stand-in stops cleanly on SIGTERM";

    // The room the stand-in serves, header by header.
    const shdtest::Headers room = shdtest::RoomListHeaders();
    auto value = [&](const std::string& name) {
        for (const auto& [key, val] : room) {
            if (key == name) {
                return val;
            }
        }
        return std::string();
    };
    const std::string strTime = value("Result-nextRequestTime");

    std::vector<ExpectedLine> expected = {
        Line(""),
        Line("0,流程测试,使测试接口直接读取成员变量"),
        Line("MapIndex size:1"),
        Line("MapInfo size:9"),
    };
    // Every captured header, in ascending name order; the server's clock varies.
    for (const char* name : {"CurTime", "Result-GroupID", "Result-Nick-List", "Result-Num", "Result-RoomID",
                             "Result-RoomType", "Result-Uin-List", "Result-nextRequestTime", "User-ReturnCode"}) {
        expected.push_back(Line(std::string("key:") + name));
        expected.push_back(std::string(name) == "CurTime" ? Pattern(R"(value:\d+)") : Line("value:" + value(name)));
    }
    for (const ExpectedLine& line : {
             Line("testcase OK"),
             Line("m_dwRoomUserCount:3"),
             Line("userID:10001"),
             Line("userID:10002"),
             Line("userID:10003"),
             Line("userName:alice"),
             Line("userName:bob"),
             Line("userName:小明"),
             Line("m_dwTimeInternal:" + strTime),
             Line("testcase OK"),
             Line(""),
             Line("1,流程测试,使查询接口查询结果"),
         }) {
        expected.push_back(line);
    }
    // The nine headers in their listed order.
    for (const char* name : {"Result-Num", "Result-Uin-List", "Result-Nick-List", "Result-RoomType", "Result-RoomID",
                             "Result-GroupID", "Result-nextRequestTime", "User-ReturnCode", "CurTime"}) {
        expected.push_back(std::string(name) == "CurTime" ? Pattern(R"(CurTime:\d+)")
                                                          : Line(std::string(name) + ":" + value(name)));
    }
    for (const ExpectedLine& line : {
             Line("MapResultIndex:1"),
             Line("MapHInternetIndex:0"),
             Line("VecQueryName:9"),
             Line("MapResultIndex:0"),
             Line("MapHInternetIndex:0"),
             Line("VecQueryName:9"),
             Line("testcase OK"),
             Line("m_dwDownloadCount:5"),
             Line("testcase OK"),
         }) {
        expected.push_back(line);
    }

    const std::vector<std::string> actual = SplitLines(shdtest::ReadWholeFile(m_dir / "harness.out"));
    const std::size_t n = std::max(expected.size(), actual.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string got = i < actual.size() ? actual[i] : "<missing>";
        if (i >= expected.size()) {
            ADD_FAILURE() << "line " << i + 1 << " is extra: '" << got << "'";
            continue;
        }
        const ExpectedLine& want = expected[i];
        const bool bMatch = want.bPattern ? std::regex_match(got, std::regex(want.text)) : got == want.text;
        EXPECT_TRUE(bMatch) << "line " << i + 1 << ": expected " << (want.bPattern ? "pattern " : "") << "'"
                            << want.text << "', got '" << got << "'";
    }
}

// Against servers that answer wrongly, no answer passes for a room: each
// judging test case that got no usable answer is "testcase Failed", with one
// reason line on standard error, and the program exits with 1.
TEST_F(EndToEndTest, AnswersThatAreNoRoomFailWithTheirReason)
{
    struct Case {
        const char* name;
        shdtest::Reply reply;
        int nFailed;
        std::vector<std::string> reasons;
    };
    // Each line names its test case.
    const std::string k500 = "the answer's status was 500 \"Internal Server Error\", not 2xx";
    const std::string kInterim =
        "the answer's status was 101 \"Switching Protocols\", not 2xx: an interim answer alone";
    shdtest::Headers garbled = shdtest::RoomListHeaders();
    garbled[0] = {"Result-Num", "banana"};
    const std::string kBanana = "\"Result-Num\" was \"banana\", not a decimal number of 32 bits";
    const Case cases[] = {
        {"500 with a null list",
         shdtest::Reply::Http(500, {{"Result-Uin-List", "null"}}),
         4,
         {"reason: download.0: " + k500, "reason: roomlist.0: " + k500, "reason: download.1: " + k500,
          "reason: roomlist.1: answer 1 of the burst: " + k500}},
        {"interim answer alone",
         shdtest::Reply::Raw("HTTP/1.1 101 Switching Protocols\r\nResult-Num: 0\r\nResult-Uin-List: null\r\n\r\n"),
         4,
         {"reason: download.0: " + kInterim, "reason: roomlist.0: " + kInterim, "reason: download.1: " + kInterim,
          "reason: roomlist.1: answer 1 of the burst: " + kInterim}},
        {"garbled count",
         shdtest::Reply::Http(200, garbled),
         2,
         {"reason: roomlist.0: " + kBanana, "reason: roomlist.1: answer 1 of the burst: " + kBanana}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shdtest::ScriptedHttpServer server;
        server.SetDefault(c.reply);
        shdtest::ChildProcess harness(SHD_HARNESS_PATH, {}, Environment(server.Address()), m_dir / "harness.out",
                                      m_dir / "harness.err");
        ASSERT_TRUE(harness.Started());
        EXPECT_EQ(harness.Wait(90s), 1);
        const std::vector<std::string> out = SplitLines(shdtest::ReadWholeFile(m_dir / "harness.out"));
        EXPECT_EQ(std::count(out.begin(), out.end(), "testcase Failed"), c.nFailed);
        EXPECT_EQ(std::count(out.begin(), out.end(), "testcase OK"), 4 - c.nFailed);
        std::vector<std::string> reasons;
        for (const std::string& line : SplitLines(shdtest::ReadWholeFile(m_dir / "harness.err"))) {
            if (line.rfind("reason: ", 0) == 0) {
                reasons.push_back(line);
            }
        }
        EXPECT_EQ(reasons, c.reasons);
    }
}

// The source tree that the programs were built from, as CMake recorded it.
std::filesystem::path SourceDir()
{
    const std::filesystem::path cache = std::filesystem::path(SHD_HARNESS_PATH).parent_path().parent_path() /
                                        "CMakeCache.txt";
    std::istringstream in(shdtest::ReadWholeFile(cache));
    const std::string strKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string strLine; std::getline(in, strLine);) {
        if (strLine.rfind(strKey, 0) == 0) {
            return strLine.substr(strKey.size());
        }
    }
    return {};
}

// Processes whose working directory is the folder: what a run started
// there, each as its pid and command line (arguments separated by spaces).
std::vector<std::string> ProcessesIn(const std::filesystem::path& dir)
{
    std::vector<std::string> vecFound;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::error_code ecCwd;
        const std::filesystem::path cwd = std::filesystem::read_symlink(entry.path() / "cwd", ecCwd);
        if (!ecCwd && cwd == dir) {
            std::string strCommand = shdtest::ReadWholeFile(entry.path() / "cmdline");
            std::replace(strCommand.begin(), strCommand.end(), '\0', ' ');
            vecFound.push_back(entry.path().filename().string() + " " + strCommand);
        }
    }
    return vecFound;
}

TEST_F(EndToEndTest, RunShHandsSigtermOnToTheHarnessAndLeavesNothingRunning)
{
    // run.sh builds first; a copy whose build steps do nothing runs the same
    // signal handling against the programs built here.
    const std::filesystem::path source = SourceDir();
    ASSERT_FALSE(source.empty());
    const std::filesystem::path checkout = std::filesystem::canonical(m_dir) / "checkout";
    std::filesystem::create_directories(checkout / "tools");
    std::filesystem::create_directories(checkout / "build");
    std::filesystem::copy_file(source / "run.sh", checkout / "run.sh");
    std::filesystem::create_directory_symlink(std::filesystem::path(SHD_HARNESS_PATH).parent_path(),
                                              checkout / "build" / "bin");
    {
        std::FILE* pFile = std::fopen((checkout / "tools" / "deps.sh").c_str(), "w");
        std::fputs("SHD_RUN_PACKAGES=\"\"\nshd_install_deps() { :; }\nshd_build() { :; }\n", pFile);
        std::fclose(pFile);
    }
    // Without the two addresses run.sh starts the stand-in itself.
    const std::vector<std::string> env = shdtest::HarnessEnvironment(m_dir / "memory.txt", {});
    const std::filesystem::path report = m_dir / "report.xml";
    shdtest::ChildProcess runSh("/bin/bash",
                                {(checkout / "run.sh").string(), "--filter", "download.5", "--repeat", "1000000",
                                 "--report", report.string()},
                                env, m_dir / "run.out", m_dir / "run.err");
    ASSERT_TRUE(runSh.Started());
    // The harness is under way once it has printed.
    while (std::filesystem::file_size(m_dir / "run.out") == 0) {
        ASSERT_FALSE(std::filesystem::exists(report)) << shdtest::ReadWholeFile(m_dir / "run.err");
        std::this_thread::yield();
    }
    // run.sh, the stand-in and the harness.
    const std::vector<std::string> vecRunning = ProcessesIn(checkout);
    ASSERT_EQ(vecRunning.size(), 3u) << ::testing::PrintToString(vecRunning);
    pid_t runShPid = -1;
    for (const std::string& strProcess : vecRunning) {
        if (strProcess.find("/bin/bash ") != std::string::npos) {
            runShPid = std::stoi(strProcess);
        }
    }
    ASSERT_GT(runShPid, 0) << ::testing::PrintToString(vecRunning);
    ::kill(runShPid, SIGTERM);
    // The harness's own status: ended by SIGTERM.
    EXPECT_EQ(runSh.Wait(120s), 128 + SIGTERM) << shdtest::ReadWholeFile(m_dir / "run.err");
    // Where the signal lands varies: the repetitions after it are skipped.
    EXPECT_NE(shdtest::ReadWholeFile(report).find("repetitions not run\"/>"), std::string::npos);
    EXPECT_NE(shdtest::ReadWholeFile(m_dir / "run.err").find("shd-harness: SIGTERM: the run ends here"),
              std::string::npos);
    EXPECT_EQ(ProcessesIn(checkout), std::vector<std::string>());
}

}  // namespace
