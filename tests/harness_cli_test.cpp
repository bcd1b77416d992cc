// The console program run as its users run it: chosen test cases against the
// scripted loopback server, repetitions, the report, the time-out, malformed
// settings and the end of a run without a terminal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "JunitparserView.h"
#include "ScriptedHttpServer.h"
#include "TestSupport.h"

extern char** environ;

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

class HarnessCliTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(m_tmp.Path().empty()); }

    shdtest::CTempDir m_tmp{"shd-cli"};

    // The test's own environment without any of the program's settings, plus
    // the given ones; loopback never goes through a configured proxy.
    std::vector<std::string> Environment(const std::vector<std::string>& vecSettings) const
    {
        std::vector<std::string> env;
        for (char** p = environ; *p; ++p) {
            const std::string var = *p;
            const std::string name = var.substr(0, var.find('='));
            if (name.rfind("SHD_", 0) != 0 && name != "no_proxy" && name != "NO_PROXY") {
                env.push_back(var);
            }
        }
        env.push_back("no_proxy=127.0.0.1,localhost");
        env.push_back("NO_PROXY=127.0.0.1,localhost");
        env.push_back("SHD_MEMORY_LOG=" + (m_dir / "memory.txt").string());
        env.insert(env.end(), vecSettings.begin(), vecSettings.end());
        return env;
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

TEST_F(HarnessCliTest, WhatCannotRunAsConfiguredEndsWithStatusTwoBeforeAnyTestCase)
{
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
             {{}, {"SHD_CONNECT_TIMEOUT_MS=0"}, "SHD_CONNECT_TIMEOUT_MS is \"0\": expected a time-out in milliseconds"},
             {{}, {"SHD_RECEIVE_TIMEOUT_MS=abc"}, "SHD_RECEIVE_TIMEOUT_MS is \"abc\""},
             {{}, {"SHD_REQUEST_TIMEOUT_MS=2147483648"}, "SHD_REQUEST_TIMEOUT_MS is \"2147483648\""},
             {{"--proxy-host", "gp:99999"}, {"SHD_PROXY_HOST=127.0.0.1:80"}, "--proxy-host is \"gp:99999\""},
             {{"--test-server", "a b"}, {}, "--test-server is \"a b\""},
             {{"--memory-log", ""}, {}, "--memory-log is \"\": expected a non-empty file path"},
             {{"--report", (m_dir / "no" / "such" / "dir.xml").string()}, {}, "cannot write the report"},
             {{"--unknown-option"}, {}, "--unknown-option"},
             {{"--filter", "nothing*"}, {}, "no test case matches --filter \"nothing*\""},
         }) {
        const std::string strCase = ::testing::PrintToString(c.vecArgs) + ::testing::PrintToString(c.vecSettings);
        EXPECT_EQ(Run(c.vecArgs, c.vecSettings), 2) << strCase;
        EXPECT_THAT(m_strErr, HasSubstr(c.pszErr)) << strCase;
        EXPECT_EQ(m_strOut, "") << strCase;
    }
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

    const std::string strLoaded = shdtest::LoadWithJunitparser(report);
    EXPECT_THAT(strLoaded, HasSubstr("total 3 1 0\nsuite download 3 1 3\n"));
    EXPECT_THAT(strLoaded, HasSubstr("case download.0 #2 [[\"testcase Failed\", \"failure\", null]]\n"
                                     "out \"\\n0,\\u6d41"));
    EXPECT_THAT(strLoaded, HasSubstr("case download.0 #3 []\n"));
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
    const std::string strLoaded = shdtest::LoadWithJunitparser(report);
    EXPECT_EQ(strLoaded,
              "total 1 1 0\nsuite roomlist 1 1 1\n"
              "case roomlist.0 [[\"did not end within 1 s\", \"timeout\", null]]\n"
              "out \"testcase Failed\\n\"\n");
}

TEST_F(HarnessCliTest, WithoutATerminalTheRunEndsWithoutWaitingForAKey)
{
    // Standard input is a pipe that stays open and silent: a key wait would
    // never return.
    ASSERT_EQ(Run({"--filter", "download.5"}, {}, 60s, ""), 0) << m_strErr;
    EXPECT_THAT(m_strOut, HasSubstr("testcase OK\n"));
}

}  // namespace
