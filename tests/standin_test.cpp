// The stand-in game proxy server program, tried from outside on loopback: what
// it answers, to odd requests too, and that it keeps answering under idle,
// sequential and descriptor-starved load; its command line and completion;
// and, in process, the line it prints for a message of its HTTP library.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "LibraryMessage.h"
#include "StandinProcess.h"
#include "TestSupport.h"

using namespace std::chrono_literals;

namespace {

// Every wait on the server is bounded below its 10 s idle time-out, so a
// request that is only dropped at that time-out fails instead of passing late.
constexpr int kAnswerTimeoutMs = 5000;

const std::string kRoomRequest = "Get /?cmd=GetRoomUserList&roomid=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

struct Answer {
    std::string statusLine;
    std::map<std::string, std::string> headers;
};

Answer Parse(const std::string& bytes)
{
    Answer answer;
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    const std::string head = bytes.substr(0, headEnd);
    std::size_t pos = head.find("\r\n");
    answer.statusLine = head.substr(0, pos);
    while (pos != std::string::npos) {
        const std::size_t start = pos + 2;
        pos = head.find("\r\n", start);
        const std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        // As a client reads it: the blanks around a value are not part of it.
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            const std::size_t first = line.find_first_not_of(" \t", colon + 1);
            const std::size_t last = line.find_last_not_of(" \t");
            answer.headers.emplace(line.substr(0, colon),
                                   first == std::string::npos ? "" : line.substr(first, last - first + 1));
        }
    }
    return answer;
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t pos; (pos = text.find(separator, start)) != std::string::npos; start = pos + 1) {
        parts.push_back(text.substr(start, pos - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

class StandinTest : public ::testing::Test {
protected:
    // Starts the program; the test fails when it does not listen.
    unsigned Start(const std::vector<std::string>& args = {}, rlim_t nFileLimit = 0)
    {
        m_process = std::make_unique<shdtest::CStandinProcess>(SHD_STANDIN_PATH, args, nFileLimit);
        const unsigned port = m_process->WaitListening(10s);
        EXPECT_NE(port, 0u) << "no listening line; output: '" << m_process->Output() << "'";
        return port;
    }

    // The answer to one request, or a failure when none came.
    static Answer Ask(unsigned port, const std::string& request)
    {
        const std::optional<std::string> bytes = shdtest::Exchange(port, request, kAnswerTimeoutMs);
        EXPECT_TRUE(bytes.has_value()) << "no answer to '" << request.substr(0, 80) << "'";
        return Parse(bytes.value_or(""));
    }

    std::unique_ptr<shdtest::CStandinProcess> m_process;
};

TEST_F(StandinTest, AnswersByVerbPathAndCommand)
{
    const unsigned port = Start();
    ASSERT_NE(port, 0u);
    struct Case {
        std::string requestLine;
        std::string statusLine;
    };
    const Case cases[] = {
        {"Get /?cmd=GetRoomUserList&roomid=1&groupid=2 HTTP/1.1", "HTTP/1.1 200 OK"},
        {"Get /?roomid=1&cmd=GetRoomUserList HTTP/1.1", "HTTP/1.1 200 OK"},
        {"Get /?cmd=GetRoomUserList HTTP/1.0", "HTTP/1.1 200 OK"},
        // The game proxy server's verb is spelt "Get"; HTTP's own is refused.
        {"GET /?cmd=GetRoomUserList HTTP/1.1", "HTTP/1.1 405 Method Not Allowed"},
        {"get /?cmd=GetRoomUserList HTTP/1.1", "HTTP/1.1 405 Method Not Allowed"},
        {"POST /?cmd=GetRoomUserList HTTP/1.1", "HTTP/1.1 405 Method Not Allowed"},
        {"Get /room?cmd=GetRoomUserList HTTP/1.1", "HTTP/1.1 404 Not Found"},
        {"Get / HTTP/1.1", "HTTP/1.1 404 Not Found"},
        {"Get /?cmd=GetRoomList HTTP/1.1", "HTTP/1.1 404 Not Found"},
        {"Get /?xcmd=GetRoomUserList HTTP/1.1", "HTTP/1.1 404 Not Found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requestLine);
        Answer answer = Ask(port, c.requestLine + "\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(answer.statusLine, c.statusLine);
        EXPECT_EQ(answer.headers.count("Result-Num"), c.statusLine == "HTTP/1.1 200 OK" ? 1u : 0u);
        if (c.statusLine.find(" 405 ") != std::string::npos) {
            EXPECT_EQ(answer.headers["Allow"], "Get");
        }
    }
}

TEST_F(StandinTest, ServesTheRoomGivenOnItsCommandLine)
{
    struct Case {
        std::vector<std::string> args;
        std::string num, uins, nicks;
    };
    const Case cases[] = {
        {{}, "3", "10001+10002+10003", "alice\"bob\"\xE5\xB0\x8F\xE6\x98\x8E"},
        {{"--uins", "42+43", "--nicks", "x\"y"}, "2", "42+43", "x\"y"},
        {{"--uins", "null", "--nicks", ""}, "0", "null", ""},
        // Counted as the service counts: white space around the marker is trimmed.
        {{"--uins", " null ", "--nicks", "null"}, "0", "null", "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uins);
        const unsigned port = Start(c.args);
        ASSERT_NE(port, 0u);
        Answer answer = Ask(port, kRoomRequest);
        EXPECT_EQ(answer.headers["Result-Num"], c.num);
        EXPECT_EQ(answer.headers["Result-Uin-List"], c.uins);
        EXPECT_EQ(answer.headers["Result-Nick-List"], c.nicks);
        EXPECT_EQ(answer.headers["Result-RoomType"], "1");
        EXPECT_EQ(answer.headers["Result-RoomID"], "0");
        EXPECT_EQ(answer.headers["Result-GroupID"], "1");
        EXPECT_EQ(answer.headers["Result-nextRequestTime"], "30");
        EXPECT_EQ(answer.headers["User-ReturnCode"], "0");
        EXPECT_FALSE(answer.headers["CurTime"].empty());
        EXPECT_EQ(answer.headers["CurTime"].find_first_not_of("0123456789"), std::string::npos);
        EXPECT_EQ(answer.headers["Connection"], "close");
    }
}

TEST_F(StandinTest, GeneratedRoomHasDistinctTenDigitUsersWithChineseNicknames)
{
    const unsigned port = Start({"--users", "300"});
    ASSERT_NE(port, 0u);
    Answer answer = Ask(port, kRoomRequest);
    EXPECT_EQ(answer.headers["Result-Num"], "300");

    const std::vector<std::string> uins = Split(answer.headers["Result-Uin-List"], '+');
    ASSERT_EQ(uins.size(), 300u);
    for (const std::string& uin : uins) {
        EXPECT_EQ(uin.size(), 10u) << uin;
        EXPECT_EQ(uin.find_first_not_of("0123456789"), std::string::npos) << uin;
        EXPECT_NE(uin[0], '0') << uin;
        EXPECT_LE(std::stoull(uin), 4294967295ULL) << "an identifier fits 32 bits, as the harness takes it";
    }
    EXPECT_EQ(std::set<std::string>(uins.begin(), uins.end()).size(), 300u);

    const std::vector<std::string> nicks = Split(answer.headers["Result-Nick-List"], '"');
    ASSERT_EQ(nicks.size(), 300u);
    for (const std::string& nick : nicks) {
        // Whole CJK ideographs only: three UTF-8 bytes each, lead E4..E9.
        ASSERT_FALSE(nick.empty());
        EXPECT_EQ(nick.size() % 3, 0u) << nick;
        for (std::size_t i = 0; i + 2 < nick.size(); i += 3) {
            const auto lead = static_cast<unsigned char>(nick[i]);
            EXPECT_TRUE(lead >= 0xE4 && lead <= 0xE9) << nick;
        }
    }
}

TEST_F(StandinTest, MalformedRequestsAreAnsweredAtOnceWithTheirStatus)
{
    const unsigned port = Start();
    ASSERT_NE(port, 0u);
    struct Case {
        const char* name;
        std::string request;
        std::string statusLine;
    };
    const Case cases[] = {
        {"bare line feeds", "Get /?cmd=GetRoomUserList HTTP/1.1\nHost: 127.0.0.1\n\n", "HTTP/1.1 200 OK"},
        {"garbage", "\x01\x02 hello there\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"no version", "Get /\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        // A lone word is no request line at all: the connection is closed at
        // once, without an answer, where waiting would hold it to the time-out.
        {"lone verb", "Get\r\n\r\n", ""},
        {"oversized header",
         kRoomRequest.substr(0, kRoomRequest.size() - 2) + "X-Pad: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"oversized target", "Get /?cmd=GetRoomUserList&pad=" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 414 URI Too Long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Ask(port, c.request).statusLine, c.statusLine);
    }
}

TEST_F(StandinTest, IdleConnectionsDoNotHoldUpAnotherClient)
{
    const unsigned port = Start();
    ASSERT_NE(port, 0u);
    std::vector<int> idle = shdtest::OpenIdleClients(port, 200);
    EXPECT_EQ(idle.size(), 200u);
    EXPECT_EQ(Ask(port, kRoomRequest).statusLine, "HTTP/1.1 200 OK");
    shdtest::CloseAll(idle);
}

TEST_F(StandinTest, ServesThousandsOfSequentialConnections)
{
    const unsigned port = Start();
    ASSERT_NE(port, 0u);
    int nFailed = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::optional<std::string> bytes = shdtest::Exchange(port, kRoomRequest, kAnswerTimeoutMs);
        if (!bytes || bytes->rfind("HTTP/1.1 200 OK\r\n", 0) != 0) {
            ++nFailed;
        }
    }
    EXPECT_EQ(nFailed, 0);
}

// With far more clients than descriptors, the server holds what it can; once
// those clients leave, the ones queued meanwhile and a new one are served at
// once, not after the idle time-out.
TEST_F(StandinTest, ServesAgainOnceClientsBeyondItsDescriptorLimitLeave)
{
    const unsigned port = Start({}, 40);
    ASSERT_NE(port, 0u);
    std::vector<int> idle = shdtest::OpenIdleClients(port, 100);
    EXPECT_EQ(idle.size(), 100u);
    shdtest::CloseAll(idle);
    EXPECT_EQ(Ask(port, kRoomRequest).statusLine, "HTTP/1.1 200 OK");
}

TEST_F(StandinTest, StopsCleanlyOnSignalWithConnectionsOpen)
{
    for (const int nSignal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(nSignal);
        const unsigned port = Start();
        ASSERT_NE(port, 0u);
        const int fd = shdtest::ConnectLoopback(port);
        ASSERT_GE(fd, 0);
        ::send(fd, "Get /", 5, MSG_NOSIGNAL);
        // Served once, so the connection above is surely taken in.
        EXPECT_EQ(Ask(port, kRoomRequest).statusLine, "HTTP/1.1 200 OK");
        m_process->Signal(nSignal);
        EXPECT_EQ(m_process->Wait(5s), 0);
        ::close(fd);
    }
}

// Rooms that the harness would fail, or whose head its client could not take
// in, are refused at start: the stand-in serves only rooms that pass.
TEST_F(StandinTest, RefusesRoomsTheHarnessWouldFail)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--uins", "", "--nicks", ""},
        {"--uins", "1++2", "--nicks", "a\"b\"c"},
        {"--uins", "abc+def", "--nicks", "a\"b"},
        {"--uins", "4294967296", "--nicks", "a"},
        {"--uins", "-1", "--nicks", "a"},
        {"--uins", "1+2"},  // against the three default nicknames
        {"--uins", "null", "--nicks", "alice"},
        {"--users", "9308"},
        {"--uins", "1", "--nicks", std::string(110 * 1024, 'n')},
        // "Result-Nick-List: " and the line end make it one byte over.
        {"--uins", "1", "--nicks", std::string(102399 - 19, 'n')},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1].substr(0, 20) + (args.size() > 3 ? " " + args[3].substr(0, 20) : ""));
        shdtest::CStandinProcess process(SHD_STANDIN_PATH, args);
        EXPECT_EQ(process.WaitListening(5s), 0u);
        EXPECT_EQ(process.Wait(5s), 2);
    }
}

// The largest room that fits is served whole; a nickname line that just fits
// is served as well.
TEST_F(StandinTest, ServesTheLargestRoomThatFitsTheClient)
{
    unsigned port = Start({"--users", "9307"});
    ASSERT_NE(port, 0u);
    Answer answer = Ask(port, kRoomRequest);
    EXPECT_EQ(answer.headers["Result-Num"], "9307");
    EXPECT_EQ(Split(answer.headers["Result-Uin-List"], '+').size(), 9307u);
    m_process.reset();

    port = Start({"--uins", "1", "--nicks", std::string(102399 - 20, 'n')});
    ASSERT_NE(port, 0u);
    EXPECT_EQ(Ask(port, kRoomRequest).headers["Result-Nick-List"].size(), 102399u - 20);
}

TEST_F(StandinTest, RefusesBadOptions)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--users", "0"},         {"--users", "100001"},
        {"--users", "12x"},       {"--users", "5", "--uins", "1+2"},
        {"--port", "65536"},      {"--uins"},
        {"--nicks", "a\r\nX: y"}, {"--bogus", "1"},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
        shdtest::CStandinProcess process(SHD_STANDIN_PATH, args);
        EXPECT_EQ(process.WaitListening(5s), 0u);
        EXPECT_EQ(process.Wait(5s), 2);
    }
}

// A refusal quotes the argument it refuses with its control characters as
// escapes, as the harness shows outside text: it cannot drive the terminal.
TEST_F(StandinTest, RefusalsShowControlCharactersAsEscapes)
{
    shdtest::CTempDir tmp("shd-standin-escape");
    const struct {
        std::vector<std::string> args;
        const char* pszShown;
    } cases[] = {
        {{"--uins", "\x1B[31m", "--nicks", "a"}, "identifier '\\x1B[31m' is not"},
        {{"--port", "1\x1B[2J"}, "--port is \"1\\x1B[2J\""},
        {{"--users", "\x07\xC2\x9B"}, "--users is \"\\x07\\x9B\""},
        {{"--\x1B]0;t\x07", "1"}, "not expected: 1 --\\x1B]0;t\\x07"},
        {{"--\x1B]0;t"}, "not expected: --\\x1B]0;t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszShown);
        shdtest::ChildProcess process(SHD_STANDIN_PATH, c.args, {}, tmp.Path() / "out", tmp.Path() / "err");
        ASSERT_TRUE(process.Started());
        EXPECT_EQ(process.Wait(5s), 2);
        const std::string strErr = shdtest::ReadWholeFile(tmp.Path() / "err");
        EXPECT_NE(strErr.find(c.pszShown), std::string::npos) << strErr;
        EXPECT_EQ(strErr.find_first_of("\x1B\x07"), std::string::npos) << strErr;
    }
}

// Asked for, help and version go to standard output and end with status 0,
// which is what help2man and a person at a prompt expect.
TEST_F(StandinTest, HelpAndVersionAreAnswersNotErrors)
{
    shdtest::CTempDir tmp("shd-standin-help");
    const struct {
        const char* pszOption;
        const char* pszExpected;
    } cases[] = {{"--help", "Stand-in game proxy server for shd-harness on 127.0.0.1"},
                 {"--version", "shd-proxy-standin " SHD_VERSION "\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszOption);
        shdtest::ChildProcess process(SHD_STANDIN_PATH, {c.pszOption}, {}, tmp.Path() / "out", tmp.Path() / "err");
        ASSERT_TRUE(process.Started());
        EXPECT_EQ(process.Wait(5s), 0);
        EXPECT_EQ(shdtest::ReadWholeFile(tmp.Path() / "out").rfind(c.pszExpected, 0), 0u);
        EXPECT_EQ(shdtest::ReadWholeFile(tmp.Path() / "err"), "");
    }
}

// The command line reads as the harness's does: "--opt=value" is the same as
// "--opt value", and each refusal says what was wrong with what.
TEST_F(StandinTest, CommandLineMessagesSayWhatWasWrong)
{
    shdtest::CTempDir tmp("shd-standin-cli");
    const struct {
        std::vector<std::string> args;
        const char* pszFirstLine;
    } cases[] = {
        {{"--bogus"}, "shd-proxy-standin: The following argument was not expected: --bogus"},
        {{"--port"}, "shd-proxy-standin: --port: 1 required N missing"},
        {{"--port=65536"}, "shd-proxy-standin: --port is \"65536\": expected a port from 0 (a free one) to 65535"},
        {{"--replay="}, "shd-proxy-standin: --replay is \"\": expected an archive's path (FILE.har)"},
        {{"--replay-strict"}, "shd-proxy-standin: --replay-strict needs --replay"},
        {{"--replay-ignore-query", "t"}, "shd-proxy-standin: --replay-ignore-query needs --replay"},
        {{"--replay", "a.har", "--users", "3"},
         "shd-proxy-standin: --replay serves the archive's answers; drop the "
         "room options"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszFirstLine);
        shdtest::ChildProcess process(SHD_STANDIN_PATH, c.args, {}, tmp.Path() / "out", tmp.Path() / "err");
        ASSERT_TRUE(process.Started());
        EXPECT_EQ(process.Wait(5s), 2);
        const std::string strErr = shdtest::ReadWholeFile(tmp.Path() / "err");
        EXPECT_EQ(strErr.substr(0, strErr.find('\n')), c.pszFirstLine);
        EXPECT_NE(strErr.find("\nUsage: shd-proxy-standin "), std::string::npos) << strErr;
    }
    // Port 0 is a free one, however it is spelt.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--port=0"}, {"--port", "0"}}) {
        EXPECT_NE(Start(args), 0u) << args[0];
    }
}

// The completion file as bash-completion runs it: sourced into bash, its
// function called with the words of a command line, COMPREPLY read back.
TEST_F(StandinTest, CompletionOffersEveryOptionAndArchivesAfterReplay)
{
    if (!std::filesystem::exists("/usr/share/bash-completion/bash_completion")) {
        GTEST_SKIP() << "bash-completion is not installed (tools/deps.sh lists it among the test packages)";
    }
    shdtest::CTempDir tmp("shd-standin-completion");
    std::ofstream(tmp.Path() / "run.har") << "{}";
    std::ofstream(tmp.Path() / "notes.txt") << "";
    const auto complete = [&](const std::string& strLine, const std::vector<std::string>& vecWords) {
        const std::string strScript =
            "cd \"$1\" && source /usr/share/bash-completion/bash_completion && source \"$2\" || exit 3\n"
            "COMP_LINE=$3; COMP_POINT=${#COMP_LINE}; shift 3; COMP_WORDS=(\"$@\");"
            "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); COMPREPLY=()\n"
            "_shd_proxy_standin shd-proxy-standin \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
            "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
        std::vector<std::string> vecArgs = {"-c",   strScript, "bash", tmp.Path().string(), SHD_STANDIN_COMPLETION_PATH,
                                            strLine};
        vecArgs.insert(vecArgs.end(), vecWords.begin(), vecWords.end());
        shdtest::ChildProcess bash("/bin/bash", vecArgs, {}, tmp.Path() / "out", tmp.Path() / "err");
        EXPECT_EQ(bash.Wait(60s), 0) << shdtest::ReadWholeFile(tmp.Path() / "err");
        std::vector<std::string> vecReplies;
        std::istringstream in(shdtest::ReadWholeFile(tmp.Path() / "out"));
        for (std::string strReply; std::getline(in, strReply);) {
            if (!strReply.empty()) {
                vecReplies.push_back(strReply);
            }
        }
        return vecReplies;
    };
    // Every option of the help.
    shdtest::ChildProcess help(SHD_STANDIN_PATH, {"--help"}, {}, tmp.Path() / "help", tmp.Path() / "help.err");
    ASSERT_EQ(help.Wait(5s), 0);
    const std::vector<std::string> vecOffered = complete("shd-proxy-standin --", {"shd-proxy-standin", "--"});
    std::istringstream in(shdtest::ReadWholeFile(tmp.Path() / "help"));
    unsigned nOptions = 0;
    for (std::string strWord; in >> strWord;) {
        while (!strWord.empty() && (strWord.back() == ',' || strWord.back() == ')')) {
            strWord.pop_back();
        }
        const std::size_t nAt = strWord.find("--");
        if (nAt == std::string::npos || strWord.size() < nAt + 3 ||
            strWord.find_first_of("'\"=.)", nAt) != std::string::npos) {
            continue;
        }
        ++nOptions;
        EXPECT_NE(std::find(vecOffered.begin(), vecOffered.end(), strWord.substr(nAt)), vecOffered.end()) << strWord;
    }
    EXPECT_GT(nOptions, 5u);
    const struct {
        std::string strLine;
        std::vector<std::string> vecWords;
        std::vector<std::string> vecExpected;
    } cases[] = {
        {"shd-proxy-standin --replay ", {"shd-proxy-standin", "--replay", ""}, {"run.har"}},
        {"shd-proxy-standin --replay=", {"shd-proxy-standin", "--replay", "=", ""}, {"run.har"}},
        {"shd-proxy-standin --replay=r", {"shd-proxy-standin", "--replay", "=", "r"}, {"run.har"}},
        {"shd-proxy-standin --port=", {"shd-proxy-standin", "--port", "=", ""}, {}},
        {"shd-proxy-standin --replay-s", {"shd-proxy-standin", "--replay-s"}, {"--replay-strict"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strLine);
        EXPECT_EQ(complete(c.strLine, c.vecWords), c.vecExpected);
    }
}

std::string LibraryLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string strLine = shdstandin::LibraryMessageLine(format, args);
    va_end(args);
    return strLine;
}

// The library's messages quote a client's decoded path: its escape
// sequences, bells and line breaks reach the terminal only as escapes.
TEST(LibraryMessageTest, ClientTextIsEscapedInOneLine)
{
    const char kFormat[] = "Failed to send the response headers for the request for `%s'. Error: %s\n";
    EXPECT_EQ(LibraryLine(kFormat, "/\x1B]0;owned\x07\r\nshd-proxy-standin: fake", "Broken pipe"),
              "shd-proxy-standin: Failed to send the response headers for the request for "
              "`/\\x1B]0;owned\\x07\\x0D\\x0Ashd-proxy-standin: fake'. Error: Broken pipe\n");
    EXPECT_EQ(LibraryLine("%s", "Application reported internal error\n"),
              "shd-proxy-standin: Application reported internal error\n");
}

}  // namespace
