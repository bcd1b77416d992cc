// The console program run as its users run it: chosen test cases against the
// scripted loopback server, repetitions, the report, the time-out, malformed
// settings, the end of a run without a terminal, and every other way a run
// ends: a signal, a console that goes away or is never read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "JunitparserView.h"
#include "ScriptedHttpServer.h"
#include "TestSupport.h"
#include "port/child_process.h"
#include "port/unique_fd.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

class HarnessCliTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(m_tmp.Path().empty()); }

    shdtest::CTempDir m_tmp{"shd-cli"};

    std::vector<std::string> Environment(const std::vector<std::string>& vecSettings) const
    {
        return shdtest::HarnessEnvironment(m_dir / "memory.txt", vecSettings);
    }

    // Runs the program to its end; its output lands in m_strOut and m_strErr.
    int Run(const std::vector<std::string>& vecArgs, const std::vector<std::string>& vecSettings,
            std::chrono::milliseconds limit = 60s, const std::filesystem::path& stdinPath = "/dev/null")
    {
        shdtest::ChildProcess harness(SHD_HARNESS_PATH, vecArgs, Environment(vecSettings), m_dir / "out", m_dir / "err",
                                      stdinPath);
        EXPECT_TRUE(harness.Started());
        const int nStatus = harness.Wait(limit);
        m_strOut = shdtest::ReadWholeFile(m_dir / "out");
        m_strErr = shdtest::ReadWholeFile(m_dir / "err");
        return nStatus;
    }

    const std::filesystem::path& m_dir = m_tmp.Path();
    std::string m_strOut;
    std::string m_strErr;
};

// The program with its standard output on a pipe that the test holds, and
// its raw wait status, so that an end by a signal can be told from an exit.
class CPipedHarness {
public:
    CPipedHarness(const std::vector<std::string>& vecArgs, const std::vector<std::string>& vecEnv,
                  const std::filesystem::path& errPath)
    {
        port::CChildCommand command;
        command.strProgram = SHD_HARNESS_PATH;
        command.vecArgs = vecArgs;
        command.optEnv = vecEnv;
        command.streams[0] = port::CChildStream::File("/dev/null");
        command.streams[1] = port::CChildStream::Pipe();
        command.streams[2] = port::CChildStream::File(errPath);
        std::string strError;
        EXPECT_TRUE(m_child.Start(command, strError)) << strError;
    }
    CPipedHarness(const CPipedHarness&) = delete;
    CPipedHarness& operator=(const CPipedHarness&) = delete;

    bool Started() const { return m_child.Started() && m_child.EndFd() >= 0; }
    void Signal(int nSignal) { m_child.Signal(nSignal); }

    // Reads standard output up to the first line end.
    std::string ReadLine()
    {
        std::string strLine;
        char c = 0;
        while (::read(m_child.PipeEnd(1).Get(), &c, 1) == 1) {
            strLine += c;
            if (c == '\n') {
                break;
            }
        }
        return strLine;
    }
    // Reads standard output to its end.
    void DrainOutput()
    {
        char szBuffer[65536];
        while (::read(m_child.PipeEnd(1).Get(), szBuffer, sizeof(szBuffer)) > 0) {
        }
    }
    void CloseOutput() { m_child.PipeEnd(1).Reset(); }

    // The wait status, or nothing when the program has not ended in time.
    std::optional<int> Wait(std::chrono::milliseconds limit, rusage* pUsage = nullptr)
    {
        return m_child.Wait(limit, pUsage);
    }

private:
    port::CChildProcess m_child;
};

std::string ExitText(std::optional<int> optStatus)
{
    if (!optStatus) {
        return "still running";
    }
    if (WIFSIGNALED(*optStatus)) {
        return "ended by signal " + std::to_string(WTERMSIG(*optStatus));
    }
    return "exit " + std::to_string(WEXITSTATUS(*optStatus));
}

TEST_F(HarnessCliTest, WhatCannotRunAsConfiguredEndsWithStatusTwoBeforeAnyTestCase)
{
    // Opening a FIFO for writing would block until a reader came.
    const std::filesystem::path fifo = m_dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::filesystem::path fifoSvg = m_dir / "fifo.svg";
    ASSERT_EQ(::mkfifo(fifoSvg.c_str(), 0600), 0);
    std::filesystem::create_symlink("memory.txt", m_dir / "to-memory.xml");
    std::filesystem::create_symlink("memory.txt", m_dir / "to-memory.svg");
    struct Case {
        std::vector<std::string> vecArgs;
        std::vector<std::string> vecSettings;
        const char* pszErr;
    };
    for (const Case& c : std::vector<Case>{
             {{}, {"SHD_PROXY_HOST=127.0.0.1:http"}, "SHD_PROXY_HOST is \"127.0.0.1:http\": expected host[:port]"},
             {{}, {"SHD_PROXY_HOST=127.0.0.1:0"}, "SHD_PROXY_HOST is \"127.0.0.1:0\""},
             {{}, {"SHD_TEST_SERVER=127.0.0.1:65536"}, "SHD_TEST_SERVER is \"127.0.0.1:65536\""},
             {{}, {"SHD_TEST_SERVER=[::1]:8080"}, "SHD_TEST_SERVER is \"[::1]:8080\""},
             // The resolver would take these for 8.0.0.1 and 127.0.0.1.
             {{}, {"SHD_TEST_SERVER=010.0.0.1:9"}, "SHD_TEST_SERVER is \"010.0.0.1:9\": expected host[:port]"},
             {{}, {"SHD_PROXY_HOST=2130706433:9"}, "SHD_PROXY_HOST is \"2130706433:9\""},
             {{"--test-server", "127.1"}, {}, "--test-server is \"127.1\""},
             {{}, {"SHD_CONNECT_TIMEOUT_MS=0"}, "SHD_CONNECT_TIMEOUT_MS is \"0\": expected a time-out in milliseconds"},
             {{}, {"SHD_RECEIVE_TIMEOUT_MS=abc"}, "SHD_RECEIVE_TIMEOUT_MS is \"abc\""},
             {{}, {"SHD_REQUEST_TIMEOUT_MS=2147483648"}, "SHD_REQUEST_TIMEOUT_MS is \"2147483648\""},
             {{"--max-time", "0"}, {}, "--max-time is \"0\": expected a time-out in seconds from 0.001"},
             {{"--connect-timeout", "1.5s"}, {}, "--connect-timeout is \"1.5s\""},
             {{"--receive-timeout="}, {}, "--receive-timeout is \"\""},
             {{"--proxy-host", "gp:99999"}, {"SHD_PROXY_HOST=127.0.0.1:80"}, "--proxy-host is \"gp:99999\""},
             {{"--test-server", "a b"}, {}, "--test-server is \"a b\""},
             {{"--memory-log", ""}, {}, "--memory-log is \"\": expected a non-empty file path"},
             {{"--report", (m_dir / "no" / "such" / "dir.xml").string()}, {}, "cannot write the report"},
             {{"--report", ""}, {}, "--report is \"\""},
             {{"--report", fifo.string()}, {}, "not a regular file"},
             {{"--report", (m_dir / "same.txt").string(), "--memory-log", (m_dir / "same.txt").string()},
              {},
              "is the memory sub-test's log file"},
             {{"--report", (m_dir / "memory.txt").string()}, {}, "is the memory sub-test's log file"},
             // Through a dangling link: the log does not exist yet.
             {{"--report", (m_dir / "to-memory.xml").string()}, {}, "is the memory sub-test's log file"},
             // The memory log's name is wide text: bytes that are not text cannot reach it.
             {{"--memory-log", (m_dir / "log-\xff.txt").string()}, {}, "log-\\xFF.txt\" is not UTF-8 text"},
             {{"--memory-log", fifo.string()}, {}, "a FIFO, which would hold the run until a reader came"},
             // A picture needs gnuplot, found on PATH before the run.
             {{"--plot", (m_dir / "p.svg").string()},
              {"PATH=" + m_dir.string()},
              "--plot needs gnuplot, which is not installed (not found on PATH): install the Debian package "
              "gnuplot-nox"},
             {{"--plot", (m_dir / "no" / "p.svg").string()}, {}, "cannot write the picture"},
             {{"--plot", fifoSvg.string()}, {}, "not a regular file"},
             {{"--plot", (m_dir / "same.svg").string(), "--report", (m_dir / "same.svg").string()},
              {},
              "is the report (--report)"},
             {{"--plot", (m_dir / "to-memory.svg").string()}, {}, "is the memory sub-test's log file"},
             // The picture's name says what to draw: SVG or PNG, nothing else.
             {{"--plot", (m_dir / "p.pdf").string()}, {}, "p.pdf\": expected a picture's name ending in .svg or .png"},
             {{"--plot", (m_dir / "p").string()}, {}, "expected a picture's name ending in .svg or .png"},
             {{"--html", ""}, {}, "--html is \"\""},
             {{"--html", (m_dir / "no" / "run.html").string()}, {}, "cannot write the page"},
             {{"--html", fifo.string()}, {}, "not a regular file"},
             {{"--html", (m_dir / "same.txt").string(), "--report", (m_dir / "same.txt").string()},
              {},
              "is the report (--report)"},
             {{"--html", (m_dir / "same.txt").string(), "--har", (m_dir / "same.txt").string()},
              {},
              "is the HTTP archive (--har)"},
             {{"--html", (m_dir / "to-memory.xml").string()}, {}, "is the memory sub-test's log file"},
             {{"--repeat", "0x10"}, {}, "--repeat is \"0x10\""},
             {{"--unknown-option"}, {}, "--unknown-option"},
             {{"--filter", "nothing*"}, {}, "no test case matches --filter \"nothing*\""},
         }) {
        const std::string strCase = ::testing::PrintToString(c.vecArgs) + ::testing::PrintToString(c.vecSettings);
        EXPECT_EQ(Run(c.vecArgs, c.vecSettings), 2) << strCase;
        EXPECT_THAT(m_strErr, HasSubstr(c.pszErr)) << strCase;
        EXPECT_EQ(m_strOut, "") << strCase;
    }
    // Refused before the run: no report, no picture, and no memory log either.
    EXPECT_FALSE(std::filesystem::exists(m_dir / "same.txt"));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "same.svg"));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "p.svg"));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "p.pdf"));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "memory.txt"));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "log-\xff.txt"));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "log-\uFFFD.txt"));
}

// A report or picture path that is not UTF-8 text is used byte for byte:
// never another file, and an older report under the same name is replaced.
TEST_F(HarnessCliTest, AReportPathThatIsNotTextIsUsedByteForByte)
{
    const std::filesystem::path report = m_dir / "report-\xff.xml";
    {
        std::FILE* pFile = std::fopen(report.c_str(), "w");
        std::fputs("an older passing report", pFile);
        std::fclose(pFile);
    }
    EXPECT_EQ(Run({"--filter", "download.5", "--report", report.string()}, {}), 0) << m_strErr;
    EXPECT_THAT(shdtest::ReadWholeFile(report), HasSubstr("<testcase name=\"download.5\""));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "report-\uFFFD.xml"));
}

TEST_F(HarnessCliTest, AHostNameWithAnUnderscoreIsTakenAsTheResolverTakesIt)
{
    EXPECT_EQ(Run({"--filter", "download.5"}, {"SHD_PROXY_HOST=my_host.local", "SHD_TEST_SERVER=_srv.local:8080"}), 0)
        << m_strErr;
}

TEST_F(HarnessCliTest, ListShowsTheEightNamesAndMarksTheDefaults)
{
    ASSERT_EQ(Run({"--list"}, {"SHD_PROXY_HOST=127.0.0.1:http"}), 0) << m_strErr;
    const std::vector<std::string> expected = {"download.0  default", "download.1  default", "download.2         ",
                                               "download.3         ", "download.4         ", "download.5         ",
                                               "roomlist.0  default", "roomlist.1  default"};
    std::vector<std::string> actual;
    for (std::size_t nStart = 0, nEnd; (nEnd = m_strOut.find('\n', nStart)) != std::string::npos; nStart = nEnd + 1) {
        actual.push_back(m_strOut.substr(nStart, 19));
    }
    EXPECT_EQ(actual, expected) << m_strOut;
}

TEST_F(HarnessCliTest, ChosenSubTestsRunAgainstTheScriptedServer)
{
    shdtest::ScriptedHttpServer server;
    server.SetDefault(shdtest::Reply::Http(200, shdtest::RoomListHeaders()));
    ASSERT_EQ(Run({"--filter", "download.3:download.2"}, {"SHD_TEST_SERVER=" + server.Address()}), 0) << m_strErr;

    // Catalogue order: sub-test 2, then 3; the time of the deletion varies.
    const std::string strTitle2 = "\n2,逻辑测试,开多线程后SHD是否可以正确析构\nm_dwDeleteTime:";
    const std::string strRest =
        "\ntestcase OK\n\n3,逻辑测试,最大线程限制是否生效\n"
        "MapResultIndex:0\nMapHInternetIndex:0\nVecQueryName:9\nm_dwExcessTaskIndex:0\n"
        "testcase OK\n";
    ASSERT_EQ(m_strOut.rfind(strTitle2, 0), 0u) << m_strOut;
    const std::size_t nRest = m_strOut.find('\n', strTitle2.size());
    EXPECT_EQ(m_strOut.substr(nRest), strRest);
    // Ten downloads and the five still running at the deletion, then six.
    EXPECT_EQ(server.RequestCount(), 15u + 5u);
    // Only the unset proxy host draws a warning.
    EXPECT_THAT(m_strErr, HasSubstr("SHD_PROXY_HOST is not set"));
    EXPECT_THAT(m_strErr, ::testing::Not(HasSubstr("SHD_TEST_SERVER")));
}

// A picture is only of download.4: a selection without it says so once,
// draws nothing and keeps its verdicts.
TEST_F(HarnessCliTest, APictureWithoutTheMemorySubTestIsOneWarning)
{
    const std::filesystem::path picture = m_dir / "m.png";
    ASSERT_EQ(Run({"--filter", "download.5:download.3", "--plot", picture.string()}, {}), 0) << m_strErr;
    const std::string strWarning =
        "warning: --plot draws download.4, which the selection does not hold: no picture is drawn\n";
    ASSERT_THAT(m_strErr, HasSubstr(strWarning));
    EXPECT_EQ(m_strErr.find(strWarning), m_strErr.rfind(strWarning));
    EXPECT_FALSE(std::filesystem::exists(picture));
    ASSERT_EQ(Run({"--filter", "download.5:download.4", "--plot", picture.string()}, {}), 0) << m_strErr;
    EXPECT_THAT(m_strErr, ::testing::Not(HasSubstr("warning: --plot")));
}

// What the memory sub-test measured reaches the report beside what it
// printed, which stays as it was, and the picture is drawn; a picture that
// cannot be drawn is one line on standard error and costs no verdict.
TEST_F(HarnessCliTest, TheMemorySubTestsFiguresReachTheReportAndThePicture)
{
    shdtest::ScriptedHttpServer server;
    server.SetDefault(shdtest::Reply::Http(200, shdtest::RoomListHeaders()));
    const std::filesystem::path broken = m_dir / "broken";
    std::filesystem::create_directory(broken);
    {
        std::FILE* pFile = std::fopen((broken / "gnuplot").c_str(), "w");
        ASSERT_NE(pFile, nullptr);
        std::fputs("#!/bin/sh\ncat >/dev/null\necho 'gnuplot: broken' >&2\nexit 1\n", pFile);
        std::fclose(pFile);
        ::chmod((broken / "gnuplot").c_str(), 0755);
    }
    const char* pszPath = std::getenv("PATH");
    const std::filesystem::path picture = m_dir / "m.svg";
    const std::filesystem::path report = m_dir / "r.xml";
    struct {
        const char* pszCase;
        std::vector<std::string> vecSettings;
        bool bDrawn;
    } const cases[] = {
        {"gnuplot draws", {}, true},
        {"gnuplot fails", {"PATH=" + broken.string() + ":" + (pszPath != nullptr ? pszPath : "")}, false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(picture);
        ASSERT_EQ(Run({"--filter", "download.4", "--plot", picture.string(), "--report", report.string(),
                       "--test-server", server.Address()},
                      c.vecSettings),
                  0)
            << c.pszCase << m_strErr;
        EXPECT_THAT(m_strOut, HasSubstr("..........\n")) << c.pszCase;
        EXPECT_THAT(m_strOut, ::testing::Not(HasSubstr("ATTACHMENT"))) << c.pszCase;

        // The figures agree with the printed working sets and the log's times.
        std::map<std::string, std::string> mapProperties;
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_file(report.c_str())) << c.pszCase;
        const pugi::xml_node testcase = doc.select_node("//testcase[@name='download.4']").node();
        for (const pugi::xml_node property : testcase.child("properties").children("property")) {
            mapProperties[property.attribute("name").value()] = property.attribute("value").value();
        }
        EXPECT_THAT(m_strOut, HasSubstr("m_dwMemoryStart:\t" + mapProperties["working_set_before_bytes"] +
                                        "\nm_dwMemoryEnd:\t" + mapProperties["working_set_after_bytes"] + "\n"))
            << c.pszCase;
        std::vector<unsigned long> vecTime;
        std::istringstream log(shdtest::ReadWholeFile(m_dir / "memory.txt"));
        for (unsigned long ulTime = 0; log >> ulTime;) {
            vecTime.push_back(ulTime);
        }
        ASSERT_EQ(vecTime.size(), 1000u) << c.pszCase;
        std::sort(vecTime.begin(), vecTime.end());
        // The microsecond times are taken around the same downloads: each of
        // their percentiles lies within the tick count's millisecond of the
        // millisecond one.
        for (const char* pszFigure : {"median", "p90", "p99", "max"}) {
            const std::string strUs = mapProperties.extract(std::string("time_") + pszFigure + "_us").mapped();
            ASSERT_FALSE(strUs.empty()) << pszFigure;
            const double dMs = std::stod(mapProperties[std::string("time_") + pszFigure + "_ms"]);
            EXPECT_NEAR(std::stod(strUs) / 1000.0, dMs, 1.0) << pszFigure;
        }
        const std::map<std::string, std::string> expected = {
            {"time_median_ms", std::to_string(vecTime[499])},
            {"time_p90_ms", std::to_string(vecTime[899])},
            {"time_p99_ms", std::to_string(vecTime[989])},
            {"time_max_ms", std::to_string(vecTime[999])},
            {"working_set_before_bytes", mapProperties["working_set_before_bytes"]},
            {"working_set_after_bytes", mapProperties["working_set_after_bytes"]},
        };
        EXPECT_EQ(mapProperties, expected) << c.pszCase;

        const std::string strAttachment = "[[ATTACHMENT|" + picture.string() + "]]\n";
        const std::string strSystemOut = testcase.child("system-out").child_value();
        if (c.bDrawn) {
            EXPECT_THAT(strSystemOut, ::testing::EndsWith("testcase OK\n" + strAttachment)) << c.pszCase;
            pugi::xml_document svg;
            ASSERT_TRUE(svg.load_file(picture.c_str())) << c.pszCase;
            // Every download is a point, those up to the 99th percentile and
            // those above it (when any is) each series with its key's sample.
            const std::size_t nSlow = svg.select_nodes("//g[@id='gnuplot_plot_2a']//use").size();
            EXPECT_EQ(svg.select_nodes("//g[@id='gnuplot_plot_1a']//use").size() + nSlow, (nSlow > 0 ? 2u : 1u) + 1000u)
                << c.pszCase;
        } else {
            EXPECT_THAT(strSystemOut, ::testing::EndsWith("testcase OK\n")) << c.pszCase;
            EXPECT_THAT(m_strErr, HasSubstr("shd-harness: cannot draw the picture \"" + picture.string() +
                                            "\": gnuplot ended with status 1: gnuplot: broken\n"))
                << c.pszCase;
            EXPECT_FALSE(std::filesystem::exists(picture)) << c.pszCase;
        }
    }
}

TEST_F(HarnessCliTest, RepeatIsFailedWhenOneRepetitionFailsAndTheReportCountsEveryRun)
{
    shdtest::ScriptedHttpServer server;
    std::atomic<int> nRequests{0};
    // The second answer carries none of the listed headers.
    server.SetHandler([&](const shdtest::Request&) {
        return ++nRequests == 2 ? shdtest::Reply::Http(200, {}) : shdtest::Reply::Http(200, shdtest::RoomListHeaders());
    });
    const std::filesystem::path report = m_dir / "report.xml";
    ASSERT_EQ(Run({"--filter", "download.0", "--repeat", "3", "--report", report.string(), "--test-server",
                   server.Address()},
                  {"SHD_PROXY_HOST=127.0.0.1"}),
              1)
        << m_strErr;
    EXPECT_EQ(nRequests.load(), 3);

    std::vector<std::string> vecVerdicts;
    for (std::size_t nPos = 0; (nPos = m_strOut.find("testcase ", nPos)) != std::string::npos; ++nPos) {
        vecVerdicts.push_back(m_strOut.substr(nPos, m_strOut.find('\n', nPos) - nPos));
    }
    EXPECT_EQ(vecVerdicts, (std::vector<std::string>{"testcase OK", "testcase Failed", "testcase OK"}));

    // What CI shows as the failure's summary is the reason.
    const std::string strReason =
        "the answer (status 200) carried none of the listed headers: \"Result-Num\", "
        "\"Result-Uin-List\", \"Result-Nick-List\", \"Result-RoomType\", \"Result-RoomID\", "
        "\"Result-GroupID\", \"Result-nextRequestTime\", \"User-ReturnCode\", \"CurTime\"";
    std::string strReasonJson;
    for (const char c : strReason) {
        strReasonJson += c == '"' ? std::string("\\\"") : std::string(1, c);
    }
    const std::string strLoaded = shdtest::LoadWithJunitparser(report);
    EXPECT_THAT(strLoaded, HasSubstr("total 3 1 0\nsuite download 3 1 3\n"));
    EXPECT_THAT(strLoaded, HasSubstr("case download.0 #2 [[\"" + strReasonJson +
                                     "\", \"failure\", \"reason: download.0 #2: " + strReasonJson +
                                     "\\nexchange judged: Get http://"));
    // The answer it judged: no listed header came back.
    EXPECT_THAT(strLoaded, HasSubstr("\\n< HTTP/1.1 200 OK\\n< Content-Length: 0\\n< Connection: close\\n<\\n\"]]\n"
                                     "out \"\\n0,\\u6d41"));
    EXPECT_THAT(strLoaded, HasSubstr("case download.0 #3 []\n"));
    // The reason line names the repetition, and the Failed ones are listed
    // with it right before the outcome in one line at the end, for a person
    // scrolling back.
    EXPECT_THAT(m_strErr, HasSubstr("reason: download.0 #2: " + strReason + "\n"));
    const std::string strEnd = "shd-harness: Failed test cases:\n  download.0 #2: " + strReason +
                               "\nshd-harness: 3 test cases run: 2 OK, ";
    ASSERT_THAT(m_strErr, HasSubstr(strEnd));
    EXPECT_THAT(m_strErr.substr(m_strErr.find(strEnd) + strEnd.size()),
                ::testing::MatchesRegex("1 Failed, 0 skipped, [0-9]+\\.[0-9]{3} s\n"));
}

// The three ways a download commonly fails read differently, each line naming
// its test case, and the report's failure message is the same reason: a
// status with its phrase, a server that does not take the method as it is
// spelled, and a request still pending when the sub-test's own wait of 10 s
// ran out (its platform call fails later, when its receive time-out does).
TEST_F(HarnessCliTest, EachCauseOfAFailedDownloadGivesItsOwnReason)
{
    const struct {
        const char* pszName;
        std::function<shdtest::Reply(const shdtest::Request&)> fnAnswer;
        std::string strReason;  // after the address, when it holds "%s"
    } cases[] = {
        {"NotFound", [](const shdtest::Request&) { return shdtest::Reply::Http(404, {}); },
         "the answer's status was 404 \"Not Found\", not 2xx"},
        {"MethodRefused",
         [](const shdtest::Request& request) {
             return request.verb == "GET" ? shdtest::Reply::Http(200, shdtest::RoomListHeaders())
                                          : shdtest::Reply::Http(501, {});
         },
         "the answer's status was 501 \"Not Implemented\", not 2xx: the server does not take the request's method "
         "\"Get\""},
        {"Silent", [](const shdtest::Request&) { return shdtest::Reply().Silence(); },
         "the sub-test's wait of 10 s ran out while its request to %s was still pending"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        shdtest::ScriptedHttpServer server;
        server.SetHandler(c.fnAnswer);
        std::string strReason = c.strReason;
        if (const std::size_t nAt = strReason.find("%s"); nAt != std::string::npos) {
            strReason.replace(nAt, 2, server.Address());
        }
        const std::filesystem::path report = m_dir / (std::string(c.pszName) + ".xml");
        // Past the sub-test's wait, so that the silent request is still pending.
        ASSERT_EQ(Run({"--filter", "download.0", "--report", report.string()},
                      {"SHD_TEST_SERVER=" + server.Address(), "SHD_RECEIVE_TIMEOUT_MS=13000"}, 60s),
                  1)
            << m_strErr;
        EXPECT_THAT(m_strErr, HasSubstr("reason: download.0: " + strReason + "\n"));
        EXPECT_THAT(m_strErr, HasSubstr("shd-harness: Failed test cases:\n  download.0: " + strReason + "\n"));
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_file(report.c_str()));
        EXPECT_EQ(std::string(doc.select_node("//failure").node().attribute("message").value()), strReason);
    }
}

// With --repeat, --fail-fast repeats until it fails: against a server whose
// every third answer fails, the run stops at the third repetition and the
// rest are not run.
TEST_F(HarnessCliTest, FailFastStopsARepeatAtTheFirstFailure)
{
    shdtest::ScriptedHttpServer server;
    std::atomic<int> nRequests{0};
    server.SetHandler([&](const shdtest::Request&) {
        return ++nRequests % 3 == 0 ? shdtest::Reply::Http(503, {})
                                    : shdtest::Reply::Http(200, shdtest::RoomListHeaders());
    });
    const std::filesystem::path report = m_dir / "report.xml";
    ASSERT_EQ(Run({"--filter", "download.1", "--fail-fast", "--repeat", "50", "--report", report.string()},
                  {"SHD_TEST_SERVER=" + server.Address()}),
              1)
        << m_strErr;
    EXPECT_EQ(nRequests.load(), 3);
    std::vector<std::string> vecVerdicts;
    for (std::size_t nPos = 0; (nPos = m_strOut.find("testcase ", nPos)) != std::string::npos; ++nPos) {
        vecVerdicts.push_back(m_strOut.substr(nPos, m_strOut.find('\n', nPos) - nPos));
    }
    EXPECT_EQ(vecVerdicts, (std::vector<std::string>{"testcase OK", "testcase OK", "testcase Failed"}));
    EXPECT_THAT(m_strErr,
                HasSubstr(
                    "shd-harness: --fail-fast: download.1 #3 Failed, the run ends here; 47 test cases not run\n"));
    EXPECT_THAT(m_strErr, HasSubstr("shd-harness: 3 test cases run: 2 OK, 1 Failed, 47 skipped, "));
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(report.c_str()));
    EXPECT_EQ(doc.select_nodes("//testcase").size(), 4u);
    EXPECT_EQ(std::string(doc.select_node("//skipped").node().attribute("message").value()), "47 repetitions not run");
}

TEST_F(HarnessCliTest, ATestCaseThatNeverEndsIsStoppedByTheTimeout)
{
    shdtest::ScriptedHttpServer server;
    shdtest::Reply silence;
    silence.Silence();
    server.SetDefault(silence);
    const std::filesystem::path report = m_dir / "report.xml";
    ASSERT_EQ(Run({"--filter", "roomlist.*", "--timeout", "1", "--report", report.string()},
                  {"SHD_PROXY_HOST=" + server.Address(), "SHD_RECEIVE_TIMEOUT_MS=600000",
                   "SHD_REQUEST_TIMEOUT_MS=600000"},
                  60s),
              1)
        << m_strErr;
    EXPECT_TRUE(server.WaitForRequests(1, 0ms));
    EXPECT_EQ(m_strOut, "testcase Failed\n");
    EXPECT_THAT(m_strErr, HasSubstr("roomlist.0 did not end within 1 s"));
    // The run ends there: roomlist.1 never starts.
    // Every selected test case is in the report: the one that never ran as skipped.
    const std::string strLoaded = shdtest::LoadWithJunitparser(report);
    EXPECT_EQ(strLoaded,
              "total 2 1 0\nsuite roomlist 2 1 2\n"
              "case roomlist.0 [[\"did not end within 1 s\", \"timeout\", null]]\n"
              "out \"testcase Failed\\n\"\n"
              "case roomlist.1 []\nout null\n");
    EXPECT_THAT(shdtest::ReadWholeFile(report), HasSubstr("<testcase name=\"roomlist.1\" classname=\"roomlist\" "
                                                          "time=\"0.000\">\n      <skipped/>"));
    EXPECT_THAT(m_strErr, HasSubstr("shd-harness: 1 test case run: 0 OK, 1 Failed, 1 skipped, "));
}

// The request deadline as curl users give it, in seconds: a server that
// trickles header lines, each well inside the receive time-out, is cut off at
// the deadline, whichever way it was set; the option wins over the variable.
TEST_F(HarnessCliTest, MaxTimeBoundsATricklingServerAsTheDeadlineVariableDoes)
{
    shdtest::ScriptedHttpServer server;
    shdtest::Reply trickle = shdtest::Reply().Send("HTTP/1.1 200 OK\r\n");
    for (int i = 0; i < 200; ++i) {
        trickle.Delay(300ms).Send("X-Tick: " + std::to_string(i) + "\r\n");
    }
    server.SetDefault(trickle);
    struct Case {
        std::vector<std::string> vecArgs;
        const char* pszDeadline;
    };
    for (const Case& c : std::vector<Case>{
             {{"--max-time", "2"}, nullptr},
             {{}, "SHD_REQUEST_TIMEOUT_MS=2000"},
             {{"--max-time=2.0"}, "SHD_REQUEST_TIMEOUT_MS=600000"},
         }) {
        std::vector<std::string> vecArgs = {"--filter", "roomlist.0", "--timeout", "60"};
        vecArgs.insert(vecArgs.end(), c.vecArgs.begin(), c.vecArgs.end());
        std::vector<std::string> vecSettings = {"SHD_PROXY_HOST=" + server.Address(), "SHD_RECEIVE_TIMEOUT_MS=600000"};
        if (c.pszDeadline != nullptr) {
            vecSettings.emplace_back(c.pszDeadline);
        }
        const std::string strCase = ::testing::PrintToString(c.vecArgs) + (c.pszDeadline ? c.pszDeadline : "");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Run(vecArgs, vecSettings, 60s), 1) << strCase << m_strErr;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(m_strOut, "m_dwRoomUserCount:0\nm_dwTimeInternal:0\ntestcase Failed\n") << strCase;
        EXPECT_THAT(m_strErr, HasSubstr("ErrorCode:12002")) << strCase;
        // Not before the deadline, and long before the 600 s one or the run's own limit.
        EXPECT_GE(elapsed, 2s) << strCase;
        EXPECT_LT(elapsed, 20s) << strCase;
    }
}

TEST_F(HarnessCliTest, ASignalMidRunEndsItWithAReportOfThisRunAndTheSignalsStatus)
{
    for (const int nSignal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(nSignal));
        shdtest::ScriptedHttpServer server;
        shdtest::Reply silence;
        silence.Silence();
        server.SetDefault(silence);
        // An earlier run's report must give way to this run's.
        const std::filesystem::path report = m_dir / "report.xml";
        {
            std::FILE* pFile = std::fopen(report.c_str(), "w");
            std::fputs("an earlier run", pFile);
            std::fclose(pFile);
        }
        CPipedHarness harness({"--filter", "download.5:roomlist.*", "--report", report.string()},
                              Environment({"SHD_PROXY_HOST=" + server.Address(), "SHD_RECEIVE_TIMEOUT_MS=600000",
                                           "SHD_REQUEST_TIMEOUT_MS=600000"}),
                              m_dir / "err");
        ASSERT_TRUE(harness.Started());
        // download.5 has passed and roomlist.0 waits for its answer.
        EXPECT_EQ(harness.ReadLine(), "\n");
        ASSERT_TRUE(server.WaitForRequests(1, 30s));
        harness.Signal(nSignal);
        const std::optional<int> optStatus = harness.Wait(60s);
        ASSERT_TRUE(optStatus && WIFSIGNALED(*optStatus) && WTERMSIG(*optStatus) == nSignal) << ExitText(optStatus);

        const std::string strLoaded = shdtest::LoadWithJunitparser(report);
        EXPECT_THAT(strLoaded, HasSubstr("total 3 1 0\nsuite download 1 0 1\ncase download.5 []\n"));
        EXPECT_THAT(strLoaded, HasSubstr("suite roomlist 2 1 2\ncase roomlist.0 [[\"interrupted by " +
                                         std::string(nSignal == SIGINT    ? "SIGINT"
                                                     : nSignal == SIGTERM ? "SIGTERM"
                                                                          : "SIGHUP") +
                                         "\", \"interrupted\", null]]\nout null\ncase roomlist.1 []\n"));
        EXPECT_THAT(shdtest::ReadWholeFile(report), HasSubstr("<testcase name=\"roomlist.1\" classname=\"roomlist\" "
                                                              "time=\"0.000\">\n      <skipped/>"));
        const std::string strErr = shdtest::ReadWholeFile(m_dir / "err");
        EXPECT_THAT(strErr, HasSubstr("roomlist.0 interrupted\n"));
        EXPECT_THAT(strErr, HasSubstr("shd-harness: 2 test cases run: 1 OK, 0 Failed, 1 interrupted, 1 skipped, "));
        // Nothing written beside the report is left.
        std::size_t nFiles = 0;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
            nFiles += entry.path().filename().string().find("report") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(nFiles, 1u);
    }
}

// A signal while gnuplot draws ends the run as any signal does, and gnuplot
// with it: nothing the drawing started is left running, and no picture or
// file of its own is left in the folder.
TEST_F(HarnessCliTest, ASignalWhileGnuplotDrawsEndsGnuplotToo)
{
    shdtest::ScriptedHttpServer server;
    server.SetDefault(shdtest::Reply::Http(200, shdtest::RoomListHeaders()));
    const std::filesystem::path bin = m_dir / "bin";
    std::filesystem::create_directory(bin);
    const std::filesystem::path fifo = m_dir / "drawing";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        std::FILE* pFile = std::fopen((bin / "gnuplot").c_str(), "w");
        ASSERT_NE(pFile, nullptr);
        std::fputs(
            ("#!/bin/sh\ncat >/dev/null\nprintf '<svg/>'\necho $$ >'" + fifo.string() + "'\nsleep 1000\n").c_str(),
            pFile);
        std::fclose(pFile);
        ::chmod((bin / "gnuplot").c_str(), 0755);
    }
    // Held open for reading and writing, so that neither end waits for the
    // other and a harness that never draws cannot hold the test.
    const port::CUniqueFd fdFifo(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fdFifo.Valid());
    const char* pszPath = std::getenv("PATH");
    const std::filesystem::path picture = m_dir / "m.svg";
    const std::filesystem::path report = m_dir / "report.xml";
    CPipedHarness harness({"--filter", "download.4", "--plot", picture.string(), "--report", report.string()},
                          Environment({"SHD_TEST_SERVER=" + server.Address(),
                                       "PATH=" + bin.string() + ":" + (pszPath != nullptr ? pszPath : "")}),
                          m_dir / "err");
    ASSERT_TRUE(harness.Started());
    pollfd pfd{fdFifo.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 60000), 1) << "gnuplot never started";
    char szPid[32] = {};
    ASSERT_GT(::read(fdFifo.Get(), szPid, sizeof(szPid) - 1), 0);
    const pid_t pidGnuplot = static_cast<pid_t>(std::atol(szPid));

    harness.Signal(SIGTERM);
    harness.DrainOutput();
    const std::optional<int> optStatus = harness.Wait(60s);
    ASSERT_TRUE(optStatus && WIFSIGNALED(*optStatus) && WTERMSIG(*optStatus) == SIGTERM) << ExitText(optStatus);
    EXPECT_TRUE(shdtest::ProcessEnds(pidGnuplot)) << "gnuplot outlived the run";
    EXPECT_THAT(shdtest::ReadWholeFile(m_dir / "err"), HasSubstr("SIGTERM: the run ends here, download.4 interrupted"));
    std::vector<std::string> vecLeft;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
        vecLeft.push_back(entry.path().filename().string());
    }
    std::sort(vecLeft.begin(), vecLeft.end());
    EXPECT_EQ(vecLeft, (std::vector<std::string>{"bin", "drawing", "err", "memory.txt", "report.xml"}));
}

TEST_F(HarnessCliTest, AConsoleThatGoesAwayDoesNotStopTheRun)
{
    // Far more output than a pipe holds: the program writes on after the
    // reader has gone, as with `shd-harness | head -1`.
    const std::filesystem::path report = m_dir / "report.xml";
    CPipedHarness harness({"--filter", "download.5", "--repeat", "2000", "--report", report.string()}, Environment({}),
                          m_dir / "err");
    ASSERT_TRUE(harness.Started());
    EXPECT_EQ(harness.ReadLine(), "\n");
    harness.CloseOutput();
    const std::optional<int> optStatus = harness.Wait(120s);
    ASSERT_TRUE(optStatus && WIFEXITED(*optStatus)) << ExitText(optStatus);
    EXPECT_EQ(WEXITSTATUS(*optStatus), 0);
    EXPECT_THAT(shdtest::LoadWithJunitparser(report), HasSubstr("total 2000 0 0\n"));
    EXPECT_THAT(shdtest::ReadWholeFile(m_dir / "err"),
                HasSubstr("shd-harness: 2000 test cases run: 2000 OK, 0 Failed, 0 skipped, "));
}

TEST_F(HarnessCliTest, ATimeOutEndsTheRunWhileNobodyReadsTheConsole)
{
    // The pipe fills and the main thread blocks in a write of its own: the
    // time-out must still end the run and write the report.
    const std::filesystem::path report = m_dir / "report.xml";
    CPipedHarness harness({"--filter", "download.5", "--repeat", "5000", "--timeout", "2", "--report", report.string()},
                          Environment({}), m_dir / "err");
    ASSERT_TRUE(harness.Started());
    const std::optional<int> optStatus = harness.Wait(60s);
    ASSERT_TRUE(optStatus && WIFEXITED(*optStatus)) << ExitText(optStatus);
    EXPECT_EQ(WEXITSTATUS(*optStatus), 1);
    const std::string strLoaded = shdtest::LoadWithJunitparser(report);
    EXPECT_THAT(strLoaded, ::testing::ContainsRegex("total [0-9]+ 1 0\n"));
    EXPECT_THAT(strLoaded, HasSubstr("[[\"did not end within 2 s\", \"timeout\", null]]"));
    // The repetitions that never ran are one entry, with their number.
    EXPECT_THAT(shdtest::ReadWholeFile(report),
                ::testing::ContainsRegex("<testcase name=\"download.5\" classname=\"download\" time=\"0.000\">\n"
                                         "      <skipped message=\"[1-9][0-9,]* repetitions not run\"/>"));
    EXPECT_THAT(shdtest::ReadWholeFile(m_dir / "err"), HasSubstr("did not end within 2 s"));
}

TEST_F(HarnessCliTest, AFailedRunWhoseReportCannotBeWrittenEndsWithStatusOne)
{
    const std::filesystem::path reportDir = m_dir / "reports";
    std::filesystem::create_directory(reportDir);
    const std::filesystem::path report = reportDir / "report.xml";
    shdtest::ScriptedHttpServer server;
    // While the test case runs its report's folder goes away, and the answer
    // carries none of the listed headers: a failed verdict.
    server.SetHandler([&](const shdtest::Request&) {
        std::error_code ec;
        std::filesystem::remove_all(reportDir, ec);
        return shdtest::Reply::Http(200, {});
    });
    EXPECT_EQ(Run({"--filter", "download.0", "--report", report.string()}, {"SHD_TEST_SERVER=" + server.Address()}), 1);
    EXPECT_THAT(m_strOut, HasSubstr("testcase Failed\n"));
    EXPECT_THAT(m_strErr, HasSubstr("shd-harness: cannot write the report \"" + report.string() + "\": "));
}

// Memory follows what was asked for: without a report a long run keeps
// nothing per test case, and a report's records grow by a bounded amount
// each. The figures are printed; the bounds say what is meant, with room for
// sanitizer builds, whose allocations carry more.
TEST_F(HarnessCliTest, ALongRepeatKeepsRecordsOnlyForTheReport)
{
    // ThreadSanitizer's shadow memory counts as resident, four times the
    // program's own and more; AddressSanitizer's redzones widen each record.
#if defined(__SANITIZE_THREAD__)
    constexpr long kSlack = 8;
#elif defined(__SANITIZE_ADDRESS__)
    constexpr long kSlack = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    constexpr long kSlack = 8;
#elif __has_feature(address_sanitizer)
    constexpr long kSlack = 4;
#else
    constexpr long kSlack = 1;
#endif
#else
    constexpr long kSlack = 1;
#endif
    // Sanitizer builds run slower: fewer repetitions keep them within the
    // test's time.
    constexpr long kRepeat = kSlack > 1 ? 25000 : 100000;
    constexpr long kRepeatWithout = kSlack > 1 ? 50000 : 200000;
    // Under AddressSanitizer freed memory waits in a quarantine of 256 MB
    // before it is used again, which would count here as the run's own; a
    // small one keeps the figure the program's. Other builds ignore it.
    const char* pszAsan = std::getenv("ASAN_OPTIONS");
    const std::string strAsan = std::string(pszAsan != nullptr ? pszAsan : "") +
                                ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
    const std::filesystem::path report = m_dir / "report.xml";
    auto peakKb = [&](const std::vector<std::string>& vecArgs) -> long {
        CPipedHarness harness(vecArgs, Environment({"ASAN_OPTIONS=" + strAsan}), m_dir / "err");
        EXPECT_TRUE(harness.Started());
        // Standard output is drained, or the run would stop at a full pipe.
        harness.DrainOutput();
        rusage usage{};
        const std::optional<int> optStatus = harness.Wait(300s, &usage);
        EXPECT_TRUE(optStatus && WIFEXITED(*optStatus) && WEXITSTATUS(*optStatus) == 0) << ExitText(optStatus);
        return usage.ru_maxrss;
    };
    const long lWithoutKb = peakKb({"--filter", "download.5", "--repeat", std::to_string(kRepeatWithout)});
    const long lWithKb = peakKb(
        {"--filter", "download.5", "--repeat", std::to_string(kRepeat), "--report", report.string()});
    const long lPerEntry = (lWithKb - lWithoutKb) * 1024 / kRepeat;
    std::printf(
        "peak resident %ld MB for --repeat %ld without a report, %ld MB for --repeat %ld with one (%ld "
        "bytes a record), report %ld MB\n",
        lWithoutKb / 1024, kRepeatWithout, lWithKb / 1024, kRepeat, lPerEntry,
        static_cast<long>(std::filesystem::file_size(report) >> 20));
    // Before: about 640 bytes a test case without a report, 17 MB at 10,000.
    EXPECT_LT(lWithoutKb / 1024, 40 * kSlack);
    // A record of download.5: its names and what it printed, about 500 bytes.
    EXPECT_LT(lPerEntry, 2048 * kSlack);
}

// Verdicts, a list or a help text that the console could not take are not a
// success: one line says why, and the status is not 0.
TEST_F(HarnessCliTest, AConsoleThatCannotTakeTheOutputEndsWithAWriteError)
{
    for (const std::vector<std::string>& vecArgs :
         std::vector<std::vector<std::string>>{{"--filter", "download.5"}, {"--list"}, {"--help"}, {"--version"}}) {
        const std::string strCase = ::testing::PrintToString(vecArgs);
        shdtest::ChildProcess harness(SHD_HARNESS_PATH, vecArgs, Environment({}), "/dev/full", m_dir / "err");
        ASSERT_TRUE(harness.Started()) << strCase;
        EXPECT_EQ(harness.Wait(60s), 2) << strCase;
        const std::string strErr = shdtest::ReadWholeFile(m_dir / "err");
        const std::string strLine = "shd-harness: write error: No space left on device\n";
        const std::size_t nAt = strErr.find(strLine);
        EXPECT_NE(nAt, std::string::npos) << strCase << strErr;
        EXPECT_EQ(strErr.find(strLine, nAt + 1), std::string::npos) << strCase << strErr;
    }
}

TEST_F(HarnessCliTest, WithoutATerminalTheRunEndsWithoutWaitingForAKey)
{
    // Standard input is a pipe that stays open and silent: a key wait would
    // never return.
    ASSERT_EQ(Run({"--filter", "download.5"}, {}, 60s, ""), 0) << m_strErr;
    EXPECT_THAT(m_strOut, HasSubstr("testcase OK\n"));
}

}  // namespace
