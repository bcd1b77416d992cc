// Record and replay: the harness's archive (--har) of a run against HAProxy,
// a real HTTP server that no one here wrote, served again by the stand-in
// (--replay) after HAProxy has stopped, gives the same transcript and
// verdicts. Also the stand-in replaying another program's archive byte for
// byte, naming what it lacks, and refusing files that are no archive; its
// redirects, request forms, answer kinds, archive text and timing; a strict
// replay; and run.sh's record-then-replay from any folder.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "HarArchive.h"
#include "ScriptedHttpServer.h"
#include "StandinProcess.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// An absolute path, handed to ChildProcess as the program and looked up first by RecordReplayTest,
// which skips its cases where the file does not exist instead of failing them.
const char kHaproxy[] = "/usr/sbin/haproxy";

// A sanitizer's run-time reserves terabytes of address space for its shadow
// memory at start, so a program built with one cannot start under a bound on
// its address space; those builds check the refusals without the bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The __has_feature test sits in an #if of its own: a preprocessor that lacks __has_feature cannot
// parse it as a function-like test, even behind a defined() on the same line. Groups skipped by
// the outer #elif are not evaluated, so such a compiler goes straight to the last #else.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// What a run leaves that must not differ between recording and replay:
// run times masked.
std::string Masked(const std::string& strText)
{
    // Matches digits, a point, exactly three digits and a lone "s": "12.345 s" becomes "T s",
    // while "1.2 s" and "1.234 sec" stay as they are. Whatever else differs between two runs still
    // shows in the comparison.
    return std::regex_replace(strText, std::regex(R"([0-9]+\.[0-9]{3} s\b)"), "T s");
}

// Collects the lines that begin with "reason: ", in order and with repeats, so that two runs
// compare equal just when they gave the same reasons in the same sequence.
std::vector<std::string> ReasonLines(const std::string& strText)
{
    std::vector<std::string> vecLines;
    // With multiline, ^ and $ match at each line's ends and not just at the ends of the text. The
    // regex needs a name because sregex_iterator keeps a pointer to it, and a temporary would be
    // gone before the loop ran.
    const std::regex reason(R"(^reason: .*$)", std::regex::multiline);
    for (auto it = std::sregex_iterator(strText.begin(), strText.end(), reason); it != std::sregex_iterator(); ++it) {
        vecLines.push_back(it->str());
    }
    return vecLines;
}

// A loopback port that nothing listens on just now, for a server that cannot
// be asked to pick its own.
unsigned FreePort()
{
    // The address keeps port 0, which asks the kernel to choose a free port at bind; getsockname
    // then reads back which one. The result is 0 if a step fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Goes in as the size of the buffer and comes back as the size of the address written, so it
    // must be set before getsockname.
    socklen_t nLength = sizeof addr;
    unsigned port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLength) == 0) {
        port = ntohs(addr.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    // The socket is closed by now, since HAProxy could not bind the port while it was held.
    // Another program can take the port in between, which is why CHaproxy tries several times.
    return port;
}

// Replaces what the file held. Binary mode keeps CR, LF and bytes above 0x7F as given, and the
// temporary stream closes at the end of the statement, so the text is on disk before a child
// process is started to read it.
void WriteFile(const std::filesystem::path& path, const std::string& strText)
{
    std::ofstream(path, std::ios::binary) << strText;
}

class ReplayTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test's body, so no test goes on to write
    // its files relative to an empty path.
    void SetUp() override { ASSERT_FALSE(m_dir.empty()); }

    struct RunResult {
        // Stays -1 until a run has been waited for, a value that no program can give as its exit
        // status.
        int nStatus = -1;
        std::string strOut;
        std::string strErr;
    };

    // Runs the harness to its end against one server. strName is the stem of its output files, so
    // two runs in the same test need two names, as "recorded" and "replayed" do, or the second
    // overwrites the first.
    RunResult RunHarness(unsigned port, const std::vector<std::string>& vecArgs, const std::string& strName)
    {
        const std::string strAddress = "127.0.0.1:" + std::to_string(port);
        shdtest::ChildProcess harness(SHD_HARNESS_PATH, vecArgs,
                                      shdtest::HarnessEnvironment(m_dir / (strName + ".memory"),
                                                                  {"SHD_PROXY_HOST=" + strAddress,
                                                                   "SHD_TEST_SERVER=" + strAddress}),
                                      m_dir / (strName + ".out"), m_dir / (strName + ".err"));
        // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in
        // a function that returns a result.
        EXPECT_TRUE(harness.Started());
        RunResult result;
        // The output files are read after this wait; read sooner, they could hold just part of the
        // transcript.
        result.nStatus = harness.Wait(120s);
        result.strOut = shdtest::ReadWholeFile(m_dir / (strName + ".out"));
        result.strErr = shdtest::ReadWholeFile(m_dir / (strName + ".err"));
        return result;
    }

    // The stand-in's standard error so far.
    std::string StandinErrors() const { return shdtest::ReadWholeFile(m_dir / "standin.err"); }

    // Must stay declared before m_dir, which is initialised from it: members are initialised in
    // the order of their declaration.
    shdtest::CTempDir m_tmp{"shd-replay"};
    const std::filesystem::path& m_dir = m_tmp.Path();
};

// HAProxy on a free loopback port answering every request as the line says.
class CHaproxy {
public:
    // strReturn goes into the configuration as one line of the frontend, so it must be a complete
    // HAProxy rule. The caller has to check Port(), since a start that failed is not thrown but
    // leaves the port at 0.
    CHaproxy(const std::filesystem::path& dir, const std::string& strReturn)
    {
        // Each try takes a new port, rewrites the configuration and starts a new process. A try
        // that ends without a connection leaves m_port at 0, which is what lets the loop go round
        // again, up to five times.
        for (int nTry = 0; nTry < 5 && m_port == 0; ++nTry) {
            const unsigned port = FreePort();
            WriteFile(dir / "haproxy.cfg",
                      "defaults\n"
                      "  mode http\n"
                      "  timeout connect 5s\n"
                      "  timeout client 30s\n"
                      "  timeout server 30s\n"
                      "frontend room\n"
                      "  bind 127.0.0.1:" +
                          std::to_string(port) + "\n  " + strReturn + "\n");
            // -db keeps HAProxy in the foreground, so the child started here is the server itself.
            // If it went to the background, WaitStatus would see the parent exit and Stop would
            // signal the wrong process.
            m_upProcess = std::make_unique<shdtest::ChildProcess>(
                kHaproxy, std::vector<std::string>{"-db", "-f", (dir / "haproxy.cfg").string()},
                shdtest::HarnessEnvironment(dir / "haproxy.memory", {}), dir / "haproxy.out", dir / "haproxy.err");
            // Ready once it takes a connection; ended when the port was taken meanwhile.
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (std::chrono::steady_clock::now() < deadline) {
                // The connection is a probe for readiness and is closed at once without a request,
                // so it uses up nothing of what the test records.
                const int fd = shdtest::ConnectLoopback(port);
                if (fd >= 0) {
                    ::close(fd);
                    m_port = port;
                    break;
                }
                // Doubles as the pause between two probes: it waits up to 50 ms and gives a status
                // as soon as the process has ended. In that case more probing is pointless and the
                // next port is tried.
                if (m_upProcess->WaitStatus(50ms)) {
                    break;
                }
            }
        }
    }
    // Leaving the scope is enough to stop the server, also when an ASSERT returns early from the
    // test.
    ~CHaproxy() { Stop(); }
    CHaproxy(const CHaproxy&) = delete;
    CHaproxy& operator=(const CHaproxy&) = delete;

    unsigned Port() const { return m_port; }

    void Stop()
    {
        // The pointer is empty after the first call, so the destructor may call Stop again after
        // an explicit one without signalling a process that is gone.
        if (m_upProcess) {
            m_upProcess->Signal(SIGTERM);
            m_upProcess->WaitStatus(20s);
            m_upProcess.reset();
        }
    }

private:
    std::unique_ptr<shdtest::ChildProcess> m_upProcess;
    // 0 until a connection succeeded, and so also the sign that HAProxy did not become ready.
    unsigned m_port = 0;
};

struct RecordCase {
    // Becomes the last part of the test's name, so it may hold letters, digits and underscores but
    // no spaces, and must differ from the other cases' names.
    const char* pszName;
    const char* pszReturn;  // HAProxy's rule for every request
    int nStatus;            // the recorded run's exit status
};

// ReplayTest already derives from testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second Test base and make the fixture ambiguous.
class RecordReplayTest : public ReplayTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordReplayTest, ReplayedRunGivesTheRecordedTranscriptAndVerdicts)
{
    if (!std::filesystem::exists(kHaproxy)) {
        GTEST_SKIP() << "HAProxy is not installed (tools/deps.sh lists it among the test packages)";
    }
    const RecordCase& param = GetParam();
    const std::filesystem::path har = m_dir / "run.har";
    RunResult recorded;
    {
        CHaproxy haproxy(m_dir, param.pszReturn);
        ASSERT_NE(haproxy.Port(), 0u) << shdtest::ReadWholeFile(m_dir / "haproxy.err");
        recorded = RunHarness(haproxy.Port(), {"--har", har.string()}, "recorded");
    }
    // Checked before the replay: if the recording itself went wrong, two runs that fail alike
    // would compare equal and prove nothing.
    ASSERT_EQ(recorded.nStatus, param.nStatus) << recorded.strOut << recorded.strErr;

    shdtest::CStandinProcess standin(SHD_STANDIN_PATH, {"--replay", har.string()}, 0, (m_dir / "standin.err").string());
    const unsigned port = standin.WaitListening(10s);
    ASSERT_NE(port, 0u) << StandinErrors();
    // Runs without --har, so the replay leaves the archive as it was recorded. The harness is
    // given a different port than in the first run, and the transcripts still have to agree.
    const RunResult replayed = RunHarness(port, {}, "replayed");
    standin.Signal(SIGTERM);
    EXPECT_EQ(standin.Wait(15s), 0);

    EXPECT_EQ(replayed.nStatus, recorded.nStatus);
    EXPECT_EQ(Masked(replayed.strOut), Masked(recorded.strOut));
    EXPECT_EQ(Masked(replayed.strErr), Masked(recorded.strErr));
    // Compares the reasons without masking, so here even a run time inside a reason would have to
    // be the same. A mismatch also shows up as a short list and not as two whole transcripts.
    EXPECT_EQ(ReasonLines(replayed.strOut + replayed.strErr), ReasonLines(recorded.strOut + recorded.strErr));
    // Keeps the comparison above from passing on two empty lists: a run that is expected to fail
    // must have given at least one reason.
    if (param.nStatus != 0) {
        EXPECT_THAT(ReasonLines(recorded.strOut + recorded.strErr), Not(::testing::IsEmpty()));
    }
    // Every request of the run was in the recording, and HAProxy's answers
    // go out as they were (its lowercase names, its own length header).
    EXPECT_THAT(StandinErrors(), Not(HasSubstr("no recorded answer")));
}

// Room's parts agree: a count of 3, three ids joined by + and three nicknames parted by quote
// marks, the last in bytes above 0x7F that must survive the archive. ListsDisagree keeps the count
// 3 and the three names but gives two ids, so the run must exit with 1. HAProxy evaluates %[date]
// for each request, so CurTime may change within a recording and the replay has to give back the
// recorded values.
INSTANTIATE_TEST_SUITE_P(
    HaproxyAnswers, RecordReplayTest,
    ::testing::Values(
        RecordCase{"Room",
                   "http-request return status 200 hdr Result-Num 3 hdr Result-Uin-List 10001+10002+10003 "
                   "hdr Result-Nick-List 'alice\"bob\"\xE5\xB0\x8F\xE6\x98\x8E' hdr Result-RoomType 1 "
                   "hdr Result-RoomID 0 hdr Result-GroupID 1 hdr Result-nextRequestTime 30 hdr User-ReturnCode 0 "
                   "hdr CurTime %[date]",
                   0},
        RecordCase{"ServerError", "http-request return status 500", 1},
        RecordCase{"ListsDisagree",
                   "http-request return status 200 hdr Result-Num 3 hdr Result-Uin-List 10001+10002 "
                   "hdr Result-Nick-List 'alice\"bob\"carol' hdr Result-RoomType 1 hdr Result-RoomID 0 "
                   "hdr Result-GroupID 1 hdr Result-nextRequestTime 30 hdr User-ReturnCode 0 hdr CurTime %[date]",
                   1}),
    [](const ::testing::TestParamInfo<RecordCase>& param) { return std::string(param.param.pszName); });

// Servers that HAProxy cannot be made to be: each sets up the scripted
// server's answers, given the server for its own address.
struct ScriptedCase {
    const char* pszName;
    // A plain function pointer, so the lambdas in the table must not capture. The server comes as
    // an argument because its port, and with it its address, is known only once it exists.
    void (*pfnSetUp)(shdtest::ScriptedHttpServer& server);
    int nStatus;               // the recorded run's exit status
    const char* pszStartNote;  // what the stand-in must say at start; "" for nothing
};

class ScriptedRecordReplayTest : public ReplayTest, public ::testing::WithParamInterface<ScriptedCase> {};

TEST_P(ScriptedRecordReplayTest, ReplayedRunGivesTheRecordedTranscriptAndVerdicts)
{
    const ScriptedCase& param = GetParam();
    const std::filesystem::path har = m_dir / "run.har";
    RunResult recorded;
    {
        // Gone at the end of this block, so a redirect that still named its address during the
        // replay would lead to a closed port and fail the run.
        shdtest::ScriptedHttpServer server;
        param.pfnSetUp(server);
        recorded = RunHarness(server.Port(), {"--har", har.string()}, "recorded");
    }
    ASSERT_EQ(recorded.nStatus, param.nStatus) << recorded.strOut << recorded.strErr;

    shdtest::CStandinProcess standin(SHD_STANDIN_PATH, {"--replay", har.string(), "--replay-strict"}, 0,
                                     (m_dir / "standin.err").string());
    const unsigned port = standin.WaitListening(10s);
    ASSERT_NE(port, 0u) << StandinErrors();
    // Taken before the harness sends anything, so it holds the notes about the archive and none
    // about requests.
    const std::string strStart = StandinErrors();
    const RunResult replayed = RunHarness(port, {}, "replayed");
    standin.Signal(SIGTERM);
    // Under --replay-strict a request without a matching entry turns the exit status to 1, so 0
    // here says that the replayed run asked for nothing that was not recorded.
    EXPECT_EQ(standin.Wait(15s), 0) << StandinErrors();

    EXPECT_EQ(replayed.nStatus, recorded.nStatus);
    EXPECT_EQ(Masked(replayed.strOut), Masked(recorded.strOut));
    EXPECT_EQ(Masked(replayed.strErr), Masked(recorded.strErr));
    if (*param.pszStartNote == '\0') {
        EXPECT_EQ(strStart, "");
    } else {
        EXPECT_THAT(strStart, HasSubstr(param.pszStartNote));
    }
}

// At namespace scope, so the captureless lambda in the table below can use it.
const std::string kStatusLine = "HTTP/1.1 200 OK\r\n";

INSTANTIATE_TEST_SUITE_P(
    Answers, ScriptedRecordReplayTest,
    ::testing::Values(
        // Every request is sent on to /final by its absolute address.
        ScriptedCase{"AbsoluteRedirect",
                     [](shdtest::ScriptedHttpServer& server) {
                         const std::string strFinal = server.Url("/final");
                         server.SetHandler([strFinal](const shdtest::Request& request) {
                             return request.target == "/final" ? shdtest::Reply::Http(200, shdtest::RoomListHeaders())
                                                               : shdtest::Reply::Http(302, {{"Location", strFinal}});
                         });
                     },
                     0, ""},
        // Past the 256 KiB bound: the archive keeps the bytes read.
        ScriptedCase{"HeaderBlockOver256KiB",
                     [](shdtest::ScriptedHttpServer& server) {
                         std::string strLines;
                         // Each line takes more than 20 bytes, so 20000 of them come to over
                         // 400,000 bytes, well past the bound of 262,144.
                         for (int i = 0; i < 20000; ++i) {
                             strLines += "X-Line-" + std::to_string(i) + ": vvvvvvvvvvvvvv\r\n";
                         }
                         server.SetDefault(shdtest::Reply::Raw(kStatusLine + strLines + "\r\n"));
                     },
                     1, ""},
        // Not HTTP from its first byte: the archive keeps the line that the
        // layer refused, and the replay sends it again.
        ScriptedCase{"BytesThatAreNotHttp",
                     [](shdtest::ScriptedHttpServer& server) {
                         // A line shaped like a known header follows the bad first line, so a
                         // reader that merely skipped what it did not understand would find a
                         // Result-Num and go on. The expected status 1 rules that out.
                         server.SetDefault(shdtest::Reply::Raw("SSH-2.0-OpenSSH_9.2\r\nResult-Num: 1\r\n\r\n"));
                     },
                     1, ""}),
    [](const ::testing::TestParamInfo<ScriptedCase>& param) { return std::string(param.param.pszName); });

// An archive as a browser saves one, with what the harness never sends:
// repeated and odd headers, status texts, bodies, HTTP/2, entries that got
// no answer, and one header that cannot go on the wire as one.
const char kBrowserArchive[] = R"({
  "log": {
    "version": "1.2",
    "creator": {"name": "Hand", "version": "1"},
    "pages": [],
    "entries": [
      {"startedDateTime": "2026-12-01T10:00:00.000Z", "time": 12,
       "request": {"method": "GET", "url": "https://www.example.org/index.html?lang=en#top", "httpVersion": "HTTP/1.1",
                   "cookies": [], "headers": [], "queryString": [], "headersSize": -1, "bodySize": 0},
       "response": {"status": 200, "statusText": "Fine Thanks", "httpVersion": "HTTP/1.1", "cookies": [],
                    "headers": [{"name": "content-type", "value": "text/html; charset=utf-8"},
                                {"name": "set-cookie", "value": "a=1"},
                                {"name": "set-cookie", "value": "b=2"},
                                {"name": "X-Odd_Name.v2", "value": "\u00e9t\u00e9"},
                                {"name": "X-Latin1", "value": "\ufffd", "_valueBase64": "6Q=="},
                                {"name": "X-Split", "value": "a b", "_valueBase64": "YQ1i"},
                                {"name": "content-length", "value": "5"}],
                    "content": {"size": 5, "mimeType": "text/html", "text": "aGVsbG8=", "encoding": "base64"},
                    "redirectURL": "", "headersSize": -1, "bodySize": 5},
       "cache": {}, "timings": {"send": 1, "wait": 10, "receive": 1}},
      {"startedDateTime": "2026-12-01T10:00:02.000Z", "time": 5,
       "request": {"method": "GET", "url": "https://www.example.org/poll", "httpVersion": "HTTP/1.1",
                   "cookies": [], "headers": [], "queryString": [], "headersSize": -1, "bodySize": 0},
       "response": {"status": 200, "statusText": "OK", "httpVersion": "HTTP/1.1", "cookies": [],
                    "headers": [{"name": "Content-Length", "value": "3"}],
                    "content": {"size": 3, "mimeType": "text/plain", "text": "two"},
                    "redirectURL": "", "headersSize": -1, "bodySize": 3},
       "cache": {}, "timings": {"send": 1, "wait": 3000, "receive": 1}},
      {"startedDateTime": "2026-12-01T10:00:01.000Z", "time": 5,
       "request": {"method": "GET", "url": "https://www.example.org/poll", "httpVersion": "HTTP/1.1",
                   "cookies": [], "headers": [], "queryString": [], "headersSize": -1, "bodySize": 0},
       "response": {"status": 200, "statusText": "OK", "httpVersion": "HTTP/1.1", "cookies": [],
                    "headers": [{"name": "Content-Length", "value": "3"}],
                    "content": {"size": 3, "mimeType": "text/plain", "text": "one"},
                    "redirectURL": "", "headersSize": -1, "bodySize": 3},
       "cache": {}, "timings": {"send": 1, "wait": 3, "receive": 1}},
      {"startedDateTime": "2026-12-01T10:00:03.000Z", "time": 5,
       "request": {"method": "POST", "url": "https://api.example.org/h2", "httpVersion": "h2",
                   "cookies": [], "headers": [], "queryString": [], "headersSize": -1, "bodySize": 2},
       "response": {"status": 204, "statusText": "", "httpVersion": "h2", "cookies": [],
                    "headers": [{"name": "x-request-id", "value": "42"}],
                    "content": {"size": 0, "mimeType": ""}, "redirectURL": "", "headersSize": -1, "bodySize": 0},
       "cache": {}, "timings": {"send": 1, "wait": 3, "receive": 1}},
      {"startedDateTime": "2026-12-01T10:00:03.500Z", "time": 5,
       "request": {"method": "GET", "url": "https://www.example.org/feed", "httpVersion": "HTTP/1.1",
                   "cookies": [], "headers": [], "queryString": [], "headersSize": -1, "bodySize": 0},
       "response": {"status": 200, "statusText": "OK", "httpVersion": "HTTP/1.1", "cookies": [],
                    "headers": [{"name": "Transfer-Encoding", "value": "chunked"}],
                    "content": {"size": 3, "mimeType": "text/plain", "text": "abc"},
                    "redirectURL": "", "headersSize": -1, "bodySize": -1},
       "cache": {}, "timings": {"send": 1, "wait": 3, "receive": 1}},
      {"startedDateTime": "2026-12-01T10:00:04.000Z", "time": 5,
       "request": {"method": "GET", "url": "http://www.example.org/reset", "httpVersion": "HTTP/1.1",
                   "cookies": [], "headers": [], "queryString": [], "headersSize": -1, "bodySize": 0},
       "response": {"status": 0, "statusText": "", "httpVersion": "", "cookies": [], "headers": [],
                    "content": {"size": -1, "mimeType": ""}, "redirectURL": "", "headersSize": -1, "bodySize": -1},
       "cache": {}, "timings": {"send": 0, "wait": 0, "receive": 0},
       "_error": {"code": 12031, "name": "ERROR_INTERNET_CONNECTION_RESET"}},
      {"startedDateTime": "2026-12-01T10:00:04.500Z", "time": 30000,
       "request": {"method": "GET", "url": "http://www.example.org/stuck", "httpVersion": "HTTP/1.1",
                   "cookies": [], "headers": [], "queryString": [], "headersSize": -1, "bodySize": 0},
       "response": {"status": 0, "statusText": "", "httpVersion": "", "cookies": [], "headers": [],
                    "content": {"size": -1, "mimeType": ""}, "redirectURL": "", "headersSize": -1, "bodySize": -1},
       "cache": {}, "timings": {"send": 0, "wait": 30000, "receive": 0},
       "_error": {"code": 12002, "name": "ERROR_INTERNET_TIMEOUT"}},
      {"startedDateTime": "2026-12-01T10:00:05.000Z", "time": 5,
       "request": {"method": "GET", "url": "http://gone.example.org/", "httpVersion": "HTTP/1.1",
                   "cookies": [], "headers": [], "queryString": [], "headersSize": -1, "bodySize": 0},
       "response": {"status": 0, "statusText": "", "httpVersion": "", "cookies": [], "headers": [],
                    "content": {"size": -1, "mimeType": ""}, "redirectURL": "", "headersSize": -1, "bodySize": -1},
       "cache": {}, "timings": {"send": 0, "wait": 0, "receive": 0},
       "_error": {"code": 12007, "name": "ERROR_INTERNET_NAME_NOT_RESOLVED"}}
    ]
  }
}
)";

class BrowserArchiveTest : public ReplayTest {
protected:
    // The stand-in replaying the archive, with the options given; 0 when it
    // did not start.
    unsigned Start(const std::vector<std::string>& vecOptions)
    {
        WriteFile(m_dir / "browser.har", kBrowserArchive);
        std::vector<std::string> vecArgs = {"--replay", (m_dir / "browser.har").string()};
        vecArgs.insert(vecArgs.end(), vecOptions.begin(), vecOptions.end());
        // Held by the fixture and not by Start, since the process has to outlive this call. A
        // second Start in one test replaces it, so the test stops the first one beforehand.
        m_upStandin = std::make_unique<shdtest::CStandinProcess>(SHD_STANDIN_PATH, vecArgs, 0,
                                                                 (m_dir / "standin.err").string());
        return m_upStandin->WaitListening(10s);
    }

    std::unique_ptr<shdtest::CStandinProcess> m_upStandin;
};

TEST_F(BrowserArchiveTest, AnswersGoOutByteForByteWhateverTheHost)
{
    const unsigned port = Start({});
    ASSERT_NE(port, 0u) << StandinErrors();
    // The request names neither the recorded host nor the fragment #top and still finds its entry,
    // as path and query alone decide. The two set-cookie lines stay apart and in order. X-Latin1
    // goes out as the byte E9, which its value, a replacement character, does not hold:
    // _valueBase64 wins. X-Split is missing because it cannot be sent as one header, and the body
    // comes out of its Base64 form with the 5 bytes that content-length states.
    EXPECT_EQ(shdtest::Exchange(port, "GET /index.html?lang=en HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
              std::string("HTTP/1.1 200 Fine Thanks\r\n"
                          "content-type: text/html; charset=utf-8\r\n"
                          "set-cookie: a=1\r\n"
                          "set-cookie: b=2\r\n"
                          "X-Odd_Name.v2: \xC3\xA9t\xC3\xA9\r\n"
                          "X-Latin1: \xE9\r\n"
                          "content-length: 5\r\n"
                          "\r\n"
                          "hello"));
    // An answer recorded over HTTP/2 goes as HTTP/1.1, with its empty status
    // text; a request body is read and dropped.
    EXPECT_EQ(shdtest::Exchange(port, "POST /h2 HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi"),
              std::string("HTTP/1.1 204 \r\nx-request-id: 42\r\n\r\n"));
    // The archive holds a chunked body whole: it goes as one chunk.
    EXPECT_EQ(shdtest::Exchange(port, "GET /feed HTTP/1.1\r\nHost: a\r\n\r\n"),
              std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
    // Recorded without an answer: the connection closes without one.
    EXPECT_EQ(shdtest::Exchange(port, "GET /reset HTTP/1.1\r\nHost: a\r\n\r\n"), std::string());
}

// The archive lists "two", started at 10:00:02, before "one", started at 10:00:01. Served by start
// time the order is one, two; the third request finds no entry left and gets the last one again.
TEST_F(BrowserArchiveTest, RepeatedRequestsTakeTheEntriesInTheOrderTheyStartedThenTheLastAgain)
{
    const unsigned port = Start({});
    ASSERT_NE(port, 0u) << StandinErrors();
    std::vector<std::string> vecBodies;
    for (int i = 0; i < 3; ++i) {
        const std::optional<std::string> answer = shdtest::Exchange(port, "GET /poll HTTP/1.1\r\nHost: a\r\n\r\n");
        ASSERT_TRUE(answer);
        // Both bodies are three bytes long, so the last three bytes of the answer are the body.
        vecBodies.push_back(answer->substr(answer->size() - 3));
    }
    EXPECT_EQ(vecBodies, (std::vector<std::string>{"one", "two", "two"}));
}

TEST_F(BrowserArchiveTest, WhatCannotBeReplayedIsNamedAtStartAndAMissingRequestAtOnce)
{
    const unsigned port = Start({});
    ASSERT_NE(port, 0u) << StandinErrors();
    // Said before the listening line, so before any request.
    const std::string strStart = StandinErrors();
    // The control byte in the value is written as \x0D, so the note stays on one line of the log.
    EXPECT_THAT(strStart, HasSubstr("(GET /index.html?lang=en): header \"X-Split: a\\x0Db\" cannot be sent as one "
                                    "header and is left out"));
    EXPECT_THAT(strStart, HasSubstr("(GET /): ERROR_INTERNET_NAME_NOT_RESOLVED came before any server answered"));
    EXPECT_THAT(strStart, Not(HasSubstr("/reset")));

    // The query holds a raw escape byte, which a terminal would act on if the log passed it
    // through; the expected note has it as \x1B.
    const std::optional<std::string> answer = shdtest::Exchange(port,
                                                                "GET /missing?x=\x1b[1m HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_THAT(*answer, ::testing::StartsWith("HTTP/1.1 404 "));
    EXPECT_EQ(StandinErrors().substr(strStart.size()),
              "shd-proxy-standin: no recorded answer for GET /missing?x=\\x1B[1m: 404\n");
}

TEST_F(BrowserArchiveTest, RecordedWaitsAreKeptOnlyWhenAskedFor)
{
    // The second /poll entry waited 3 s: a client that gives up sooner gets
    // nothing with --replay-timing, and at once without.
    {
        const unsigned port = Start({"--replay-timing"});
        ASSERT_NE(port, 0u) << StandinErrors();
        // Takes the first entry, whose wait is 3 ms, so that the next request gets the one with
        // 3000 ms. A client that waits 500 ms must then come away with nothing.
        ASSERT_TRUE(shdtest::Exchange(port, "GET /poll HTTP/1.1\r\nHost: a\r\n\r\n"));
        EXPECT_EQ(shdtest::Exchange(port, "GET /poll HTTP/1.1\r\nHost: a\r\n\r\n", 500), std::nullopt);
        // Sent while the second answer is still being held back, which is the state this stop has
        // to cope with.
        m_upStandin->Signal(SIGTERM);
        EXPECT_EQ(m_upStandin->Wait(15s), 0) << "a held answer does not keep the stand-in from stopping";
    }
    // A new process starts again at the first entry, so one request has to be spent on "one"
    // before "two" can be asked for.
    const unsigned port = Start({});
    ASSERT_NE(port, 0u) << StandinErrors();
    ASSERT_TRUE(shdtest::Exchange(port, "GET /poll HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_THAT(shdtest::Exchange(port, "GET /poll HTTP/1.1\r\nHost: a\r\n\r\n", 500),
                ::testing::Optional(::testing::EndsWith("two")));
    // A request that timed out when recorded gets no answer at all: the
    // client's own time-out ends it again, timing or not.
    EXPECT_EQ(shdtest::Exchange(port, "GET /stuck HTTP/1.1\r\nHost: a\r\n\r\n", 500), std::nullopt);
    m_upStandin->Signal(SIGTERM);
    EXPECT_EQ(m_upStandin->Wait(15s), 0);
}

TEST(RequestTargetTest, IsThePathWithQueryAsARequestLineCarriesIt)
{
    const std::pair<const char*, const char*> kCases[] = {
        {"http://127.0.0.1:8080/?cmd=GetRoomUserList&roomid=0", "/?cmd=GetRoomUserList&roomid=0"},
        {"https://www.example.org/a/b?c=%20d#top", "/a/b?c=%20d"},
        {"http://example.org", "/"},
        {"http://example.org?x=1", "/?x=1"},
        {"/p?q", "/p?q"},
        {"example.org/p", "/p"},
        {"http://h/a://b", "/a://b"},
        {"", "/"},
    };
    // The URL is added to the failure message because the loop would otherwise not tell which row
    // differed.
    for (const auto& [pszUrl, pszTarget] : kCases) {
        EXPECT_EQ(shdreplay::RequestTarget(pszUrl), pszTarget) << pszUrl;
    }
}

struct MalformedCase {
    const char* pszName;
    std::string (*pfnMake)(const std::filesystem::path& file);  // writes the file; "" or its path to pass
    // Begins with the colon that follows the file's path in the message, so a match also shows
    // that the reason stands right behind a colon and not somewhere in quoted text.
    const char* pszReason;
};

// Lets a table row write its file and give back the path in one expression.
std::string Text(const std::filesystem::path& file, const std::string& strText)
{
    WriteFile(file, strText);
    return file.string();
}

// Each row breaks one thing, and the expected text says where. In CutShort the second line is two
// spaces and a brace, three characters, so the text ends at column 4. For archives that are JSON
// but have the wrong shape the place is a path such as log.entries[0].response.status, counted
// from 0.
const MalformedCase kMalformed[] = {
    {"NotJson", [](const std::filesystem::path& f) { return Text(f, "<html>\n<body>saved page</body>\n"); },
     ": not JSON at line 1, column 1: Invalid value."},
    {"CutShort", [](const std::filesystem::path& f) { return Text(f, "{\"log\": {\"entries\": [\n  {"); },
     ": not JSON at line 2, column 4: "},
    {"ArrayAtTop", [](const std::filesystem::path& f) { return Text(f, "[]"); },
     ": not an HTTP Archive: the document: not an object"},
    {"NoEntries", [](const std::filesystem::path& f) { return Text(f, R"({"log": {"version": "1.2"}})"); },
     ": not an HTTP Archive: log: no \"entries\""},
    {"StatusAsText",
     [](const std::filesystem::path& f) {
         return Text(f, R"({"log": {"entries": [{"request": {"method": "GET", "url": "/"},
                                                 "response": {"status": "200", "headers": []}}]}})");
     },
     ": not an HTTP Archive: log.entries[0].response.status: not a number"},
    {"BadBase64",
     [](const std::filesystem::path& f) {
         return Text(f, R"({"log": {"entries": [{"request": {"method": "GET", "url": "/"},
                                                 "response": {"status": 200, "headers": [
                                                   {"name": "a", "value": "b", "_valueBase64": "*"}]}}]}})");
     },
     ": not an HTTP Archive: log.entries[0].response.headers[0]._valueBase64: not Base64"},
    {"TenThousandDeep",
     [](const std::filesystem::path& f) {
         // The brackets are balanced, so the text is well-formed JSON and its depth is what must
         // be refused: two objects around 10000 arrays make 10002 levels, against a bound of 32.
         return Text(f, "{\"log\": {\"entries\": " + std::string(10000, '[') + std::string(10000, ']') + "}}");
     },
     ": nested deeper than 32 levels at line 1, column "},
    {"TwoHundredMegabytes",
     [](const std::filesystem::path& f) {
         std::ofstream out(f, std::ios::binary);
         out << R"({"log": {"entries": [)";
         const std::string strEntry =
             R"({"request": {"method": "GET", "url": "/"}, "response": {"status": 200, "headers": []}},)"
             "\n";
         // n counts the bytes written, so the loop ends at the first whole entry that reaches
         // 209,715,200 bytes, more than three times the bound.
         for (std::size_t n = 0; n < 200u * 1024 * 1024; n += strEntry.size()) {
             out << strEntry;
         }
         // Every entry above ends in a comma, so the empty object is needed to close the list as
         // valid JSON. The file is then refused for its size and not for a syntax error.
         out << "{}]}}\n";
         return f.string();
     },
     ": larger than 64 MiB"},
    {"Missing", [](const std::filesystem::path& f) { return (f.parent_path() / "absent.har").string(); },
     ": No such file or directory"},
};

class MalformedArchiveTest : public ReplayTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedArchiveTest, IsRefusedWithWhereAndWhyBeforeListening)
{
    // Writes the file now, at run time, because the test's folder does not exist yet when the
    // table is built. For Missing nothing is written and the path leads nowhere.
    const std::string strPath = GetParam().pfnMake(m_dir / "archive.har");
    // Within a bounded address space: a reader that took memory for every
    // level or byte would fail here rather than refuse.
    std::vector<std::string> vecArgs = {"--as=536870912", SHD_STANDIN_PATH, "--replay", strPath};
    std::string strProgram = "/usr/bin/prlimit";
    if (kSanitized) {
        strProgram = SHD_STANDIN_PATH;
        vecArgs.erase(vecArgs.begin(), vecArgs.begin() + 2);
    }
    // Started as a plain child and not through CStandinProcess, since what is awaited here is an
    // exit and not a listening port.
    shdtest::ChildProcess standin(strProgram, vecArgs, shdtest::HarnessEnvironment(m_dir / "memory", {}),
                                  m_dir / "standin.out", m_dir / "standin.err");
    ASSERT_TRUE(standin.Started());
    EXPECT_EQ(standin.Wait(60s), 2);
    // Nothing on standard output means that no listening line was given before the refusal.
    EXPECT_EQ(shdtest::ReadWholeFile(m_dir / "standin.out"), "");
    EXPECT_THAT(StandinErrors(), ::testing::StartsWith("shd-proxy-standin: " + strPath + ": "));
    EXPECT_THAT(StandinErrors(), HasSubstr(GetParam().pszReason));
}

INSTANTIATE_TEST_SUITE_P(Files, MalformedArchiveTest, ::testing::ValuesIn(kMalformed),
                         [](const ::testing::TestParamInfo<MalformedCase>& param) {
                             return std::string(param.param.pszName);
                         });

// One entry of a hand-made archive.
std::string Entry(const std::string& strStarted, const std::string& strUrl, const std::string& strResponse,
                  const std::string& strExtra = std::string())
{
    // The pieces go in as they are, without escaping: strStarted and strUrl must hold no quote
    // marks or backslashes, strResponse must be a whole JSON object, and strExtra is either empty
    // or begins with a comma, as in , "timings": {"wait": 300}.
    return R"({"startedDateTime": ")" + strStarted + R"(", "time": 1,
       "request": {"method": "GET", "url": ")" +
           strUrl + R"(", "httpVersion": "HTTP/1.1", "headers": []},
       "response": )" +
           strResponse + strExtra + "}";
}

// Content-Length is counted from the body, while content.size stays 1 whatever the length: "late"
// gives a header of 4 next to a size of 1, and the tests still expect the whole body. The body
// goes into the JSON unescaped, so it should be plain text without quote marks or backslashes, or
// the count would no longer fit.
std::string Answer200(const std::string& strBody)
{
    return R"({"status": 200, "statusText": "OK", "httpVersion": "HTTP/1.1",
               "headers": [{"name": "Content-Length", "value": ")" +
           std::to_string(strBody.size()) + R"("}], "content": {"size": 1, "text": ")" + strBody + R"("}})";
}

std::string Archive(const std::vector<std::string>& vecEntries)
{
    std::string strText = R"({"log": {"version": "1.2", "entries": [)";
    for (std::size_t i = 0; i < vecEntries.size(); ++i) {
        // The separator goes before each entry but the first, as JSON allows no comma at the end
        // of a list.
        strText += (i == 0 ? "" : ",\n") + vecEntries[i];
    }
    return strText + "]}}\n";
}

class HandArchiveTest : public ReplayTest {
protected:
    unsigned Start(const std::string& strArchive, const std::vector<std::string>& vecOptions)
    {
        WriteFile(m_dir / "hand.har", strArchive);
        std::vector<std::string> vecArgs = {"--replay", (m_dir / "hand.har").string()};
        vecArgs.insert(vecArgs.end(), vecOptions.begin(), vecOptions.end());
        m_upStandin = std::make_unique<shdtest::CStandinProcess>(SHD_STANDIN_PATH, vecArgs, 0,
                                                                 (m_dir / "standin.err").string());
        return m_upStandin->WaitListening(10s);
    }

    // Stops the stand-in; its exit status.
    int Stop()
    {
        m_upStandin->Signal(SIGTERM);
        return m_upStandin->Wait(15s);
    }

    // Puts the target into the request line untouched, so tests can also pass an absolute URL or
    // raw control bytes.
    static std::string Get(const std::string& strTarget) { return "GET " + strTarget + " HTTP/1.1\r\nHost: a\r\n\r\n"; }

    std::unique_ptr<shdtest::CStandinProcess> m_upStandin;
};

// Shared by entries whose order does not matter or should be that of the archive: with equal start
// times the earlier entry is served first, which the strict replay test relies on.
const char kDay[] = "2026-12-01T10:00:00.000Z";

// What decides is whether the archive reached the host, not whether it holds the target: /final
// without a query has no entry, yet the redirect to it is rewritten. Hosts compare without regard
// to case, and port 443 written out is the same as https without a port.
TEST_F(HandArchiveTest, RedirectsToARecordedHostStayOnTheStandIn)
{
    const auto redirect = [](const std::string& strLocation) {
        return R"({"status": 302, "statusText": "Found", "httpVersion": "HTTP/1.1",
                   "headers": [{"name": "Location", "value": ")" +
               strLocation + R"("}]})";
    };
    const unsigned port = Start(
        Archive({Entry(kDay, "http://Recorded.example:8080/start", redirect("http://recorded.example:8080/final?a=1")),
                 Entry(kDay, "http://recorded.example:8080/final?a=1", Answer200("end")),
                 Entry(kDay, "https://secure.example/s", redirect("https://SECURE.example:443/final#top")),
                 Entry(kDay, "http://recorded.example:8080/rel", redirect("/final?a=1")),
                 Entry(kDay, "http://recorded.example:8080/away", redirect("http://elsewhere.example/x"))}),
        {});
    ASSERT_NE(port, 0u) << StandinErrors();
    const std::string strHere = "http://127.0.0.1:" + std::to_string(port);
    const std::pair<const char*, std::string> kCases[] = {
        {"/start", strHere + "/final?a=1"},
        {"/s", strHere + "/final#top"},
        {"/rel", "/final?a=1"},
        {"/away", "http://elsewhere.example/x"},
    };
    for (const auto& [pszTarget, strLocation] : kCases) {
        SCOPED_TRACE(pszTarget);
        // The line breaks on both sides make this match the whole header, so a Location with
        // something left over at its end would fail.
        EXPECT_THAT(shdtest::Exchange(port, Get(pszTarget)),
                    ::testing::Optional(HasSubstr("\r\nLocation: " + strLocation + "\r\n")));
    }
    const std::string strErrors = StandinErrors();
    EXPECT_THAT(strErrors, HasSubstr("(GET /away): Location \"http://elsewhere.example/x\" names a host the archive "
                                     "never reached"));
    EXPECT_THAT(strErrors, Not(HasSubstr("(GET /start)")));
}

// The ignored names are taken out of the recorded and of the requested query before the two are
// compared. Both ways to write the option are used, with a space and with an equals sign.
TEST_F(HandArchiveTest, AbsoluteFormAndIgnoredQueryNamesMatchTheRecordedPathAndQuery)
{
    const unsigned port = Start(Archive({Entry(kDay, "http://h.example/a?x=1&ts=5", Answer200("one")),
                                         Entry(kDay, "http://h.example/b", Answer200("two"))}),
                                {"--replay-ignore-query", "ts", "--replay-ignore-query=nonce"});
    ASSERT_NE(port, 0u) << StandinErrors();
    // The recorded "/a?x=1&ts=5" comes down to "/a?x=1", and so does "/a?ts=99&x=1&nonce=abc".
    // "/b?ts=1" loses its whole query and equals "/b". "/a?x=2" and "/a" differ in x, which is not
    // ignored, so they get 404. The host in an absolute target plays no part. One entry can answer
    // several rows because the last one is repeated.
    const std::pair<const char*, const char*> kCases[] = {
        {"http://h.example/a?x=1&ts=5", "one"},
        {"http://127.0.0.1:9/a?x=1", "one"},
        {"/a?ts=99&x=1&nonce=abc", "one"},
        {"/a?x=1", "one"},
        {"/b?ts=1", "two"},
        {"/b", "two"},
        {"/a?x=2", nullptr},
        {"/a", nullptr},
    };
    for (const auto& [pszTarget, pszBody] : kCases) {
        SCOPED_TRACE(pszTarget);
        const std::optional<std::string> answer = shdtest::Exchange(port, Get(pszTarget));
        ASSERT_TRUE(answer);
        if (pszBody != nullptr) {
            // With the blank line in front, this compares the whole body and not just how it ends.
            EXPECT_THAT(*answer, ::testing::EndsWith(std::string("\r\n\r\n") + pszBody));
        } else {
            EXPECT_THAT(*answer, ::testing::StartsWith("HTTP/1.1 404 "));
        }
    }
}

TEST_F(HandArchiveTest, InvalidAnswersGoOutAsRecordedOrAsBytesThatAreNotHttp)
{
    // Left without its closing brace, so that one entry can add _receivedBase64 to the object and
    // the other close it straight away.
    const std::string kInvalid = R"({"status": 0, "statusText": "", "httpVersion": "", "headers": [])";
    const std::string kError = R"(, "_error": {"code": 12152, "name": "ERROR_HTTP_INVALID_SERVER_RESPONSE"})";
    // "HTTP/1.1 200 OK\r\nX-A: 1\r\n" and a line beyond the bound, cut short.
    const unsigned port = Start(Archive({Entry(kDay, "http://h/kept",
                                               kInvalid + R"(, "_receivedBase64": )"
                                                          R"("SFRUUC8xLjEgMjAwIE9LDQpYLUE6IDENCg=="})",
                                               kError),
                                         Entry(kDay, "http://h/lost", kInvalid + "}", kError)}),
                                {});
    ASSERT_NE(port, 0u) << StandinErrors();
    // The bytes stop after a header line, without the blank line that would end the block, and
    // must go out just so: completing them would turn a broken answer into a valid one.
    EXPECT_EQ(shdtest::Exchange(port, Get("/kept")), std::string("HTTP/1.1 200 OK\r\nX-A: 1\r\n"));
    EXPECT_EQ(shdtest::Exchange(port, Get("/lost")), std::string("not an HTTP answer\r\n\r\n"));
    EXPECT_THAT(StandinErrors(), HasSubstr("(GET /lost): the archive holds no bytes of the invalid answer"));
    EXPECT_THAT(StandinErrors(), Not(HasSubstr("(GET /kept)")));
}

TEST_F(HandArchiveTest, ArchiveTextWithAByteOrderMarkIsServedInTheOrderOfInstants)
{
    // Recorded in the order b, a, c, d; started a (09:00 UTC), c (10:00),
    // d (unreadable: after c, recorded before it), b (10:00:00.25). As text
    // they would sort b, c, a, d.
    const unsigned port = Start("\xEF\xBB\xBF" + Archive({Entry("2026-12-01T10:00:00.25Z", "/p", Answer200("b")),
                                                          Entry("2026-12-01T11:00:00+02:00", "/p", Answer200("a")),
                                                          Entry("2026-12-01T10:00:00Z", "/p", Answer200("c")),
                                                          Entry("yesterday", "/p", Answer200("d"))}),
                                {});
    ASSERT_NE(port, 0u) << StandinErrors();
    std::string strBodies;
    for (int i = 0; i < 4; ++i) {
        const std::optional<std::string> answer = shdtest::Exchange(port, Get("/p"));
        ASSERT_TRUE(answer);
        // The bodies are one character long, so the last byte of the answer tells which entry was
        // served.
        strBodies += answer->back();
    }
    EXPECT_EQ(strBodies, "acdb");
    // Entries are counted from 0, so the fourth one is entry 3.
    EXPECT_THAT(StandinErrors(), HasSubstr("entry 3 (GET /p): startedDateTime \"yesterday\" is no ISO 8601 date"));

    // The forms dates take, and text that only looks like one.
    const std::pair<const char*, std::optional<long long>> kDates[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01t01:00:00+0100", 0},
        {"2024-02-29T00:00:00.999999999999-00:30", 1709166600},
        {"2000-01-01T00:00:60Z", 946684860},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2026-12-01T10:00:00", std::nullopt},
        {"2026-12-01T10:00:00.Z", std::nullopt},
        {"2026-12-01T10:00:00+24:00", std::nullopt},
        {"2026-12-01 10:00:00Z", std::nullopt},
        {"2026-12-01T10:00:00Z ", std::nullopt},
    };
    // Compares whole seconds, so a fraction must be cut off and not rounded up.
    // "2024-02-29T00:00:00.999999999999-00:30" is 00:30 UTC, which is 1709164800 + 1800 =
    // 1709166600. Second 60 is accepted and counts on into the next minute: 946684800 + 60 =
    // 946684860.
    for (const auto& [pszDate, optSeconds] : kDates) {
        const std::optional<shdreplay::Instant> optInstant = shdreplay::ParseIsoDateTime(pszDate);
        EXPECT_EQ(optInstant ? std::optional<long long>(optInstant->llSeconds) : std::nullopt, optSeconds) << pszDate;
    }
}

// Sends the request, shuts down the sending side as nc -N does, and reads the
// answer until the server closes; nothing when nTimeoutMs pass in silence.
std::optional<std::string> HalfClosedExchange(unsigned port, const std::string& strRequest, int nTimeoutMs)
{
    const int fd = shdtest::ConnectLoopback(port, nTimeoutMs);
    if (fd < 0) {
        return std::nullopt;
    }
    // Stays empty unless the server closes in an orderly way, so a failed send and a time-out both
    // count as no answer.
    std::optional<std::string> answer;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test program.
    if (::send(fd, strRequest.data(), strRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(strRequest.size()) &&
        ::shutdown(fd, SHUT_WR) == 0) {
        std::string strBytes;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            strBytes.append(buffer, static_cast<std::size_t>(n));
        }
        // recv gives 0 when the server has closed and -1 on a time-out or an error. This keeps an
        // empty string, closed without an answer, apart from nullopt, which is silence.
        if (n == 0) {
            answer = strBytes;
        }
    }
    ::close(fd);
    return answer;
}

TEST_F(HandArchiveTest, RecordedTimesHoldForAHalfClosedClientAndHugeOnesAreSilence)
{
    // Begins with a comma because Entry appends it behind the response object. The number is
    // passed as text, so "1e13" reaches the archive in just that form.
    const auto waited = [](const char* pszWait) {
        return std::string(R"(, "timings": {"wait": )") + pszWait + "}";
    };
    const std::string kTimedOut = R"({"status": 0, "statusText": "", "httpVersion": "", "headers": []})";
    // A day is 86,400,000 ms, so 1e13 ms is far beyond it. 1.7e308 is close to the largest double,
    // so it would overflow if it were scaled to a finer unit before being checked.
    const unsigned port =
        Start(Archive({Entry(kDay, "/slow", Answer200("late"), waited("300")),
                       Entry(kDay, "/huge", Answer200("never"), waited("1e13")),
                       Entry(kDay, "/huger", Answer200("never"), waited("1.7e308")),
                       Entry(kDay, "/silent", kTimedOut,
                             waited("400") + R"(, "_error": {"code": 12002, "name": "ERROR_INTERNET_TIMEOUT"})")}),
              {"--replay-timing"});
    ASSERT_NE(port, 0u) << StandinErrors();
    EXPECT_THAT(StandinErrors(), HasSubstr("(GET /huge): timings.wait of 10000000000000 ms is beyond a day; held as "
                                           "silence"));
    EXPECT_THAT(StandinErrors(), HasSubstr("(GET /huger): timings.wait of 1.7e+308 ms"));
    // A half-close is no hang-up: the delayed answer still comes, and a
    // recorded silence stays silent rather than closing at once.
    const auto tpStart = std::chrono::steady_clock::now();
    EXPECT_THAT(HalfClosedExchange(port, Get("/slow"), 5000), ::testing::Optional(::testing::EndsWith("late")));
    // The clock was started before the connection was made, so the time measured cannot be shorter
    // than the recorded wait of 300 ms unless the answer came early.
    EXPECT_GE(std::chrono::steady_clock::now() - tpStart, 300ms);
    // The recorded silence lasts 400 ms and this client gives up after 200, so it must see neither
    // bytes nor a close. The same request with 5000 ms of patience sees the close, as an empty
    // string.
    EXPECT_EQ(HalfClosedExchange(port, Get("/silent"), 200), std::nullopt);
    // After its recorded wait, a silence to a half-closed client ends.
    EXPECT_EQ(HalfClosedExchange(port, Get("/silent"), 5000), std::string());
    for (const char* pszTarget : {"/huge", "/huger"}) {
        EXPECT_EQ(shdtest::Exchange(port, Get(pszTarget), 300), std::nullopt) << pszTarget;
    }
    EXPECT_EQ(Stop(), 0) << "held answers do not keep the stand-in from stopping";
}

// The two entries for /a start at the same time, so one request takes entry 0 and leaves entry 1.
// With /b not asked for, 2 of the 3 entries stay unserved.
TEST_F(HandArchiveTest, StrictReplayNamesWhatDidNotMatchAndWhatWasNeverServed)
{
    const unsigned port = Start(Archive({Entry(kDay, "/a", Answer200("1")), Entry(kDay, "/a", Answer200("2")),
                                         Entry(kDay, "/b", Answer200("3"))}),
                                {"--replay-strict"});
    ASSERT_NE(port, 0u) << StandinErrors();
    ASSERT_TRUE(shdtest::Exchange(port, Get("/a")));
    for (int i = 0; i < 2; ++i) {
        // Sent twice with the same target, so that the summary has to fold both into one line with
        // a count, again with the escape byte written out.
        ASSERT_TRUE(shdtest::Exchange(port, Get("/not-recorded?\x1b[1m")));
    }
    // Taken after the requests, so the notes given for them at once are left out and the
    // comparison below sees just the summary written on stopping.
    const std::size_t nBefore = StandinErrors().size();
    EXPECT_EQ(Stop(), 1);
    EXPECT_EQ(StandinErrors().substr(nBefore),
              "shd-proxy-standin: strict replay: 2 requests matched no entry; 2 of 3 entries never served\n"
              "shd-proxy-standin: unmatched: GET /not-recorded?\\x1B[1m (2 times)\n"
              "shd-proxy-standin: never served: 1 of 2 entries for GET /a (entry 1)\n"
              "shd-proxy-standin: never served: 1 of 1 entries for GET /b (entry 2)\n");
}

// run.sh from another folder, as the README's recipe goes: a copy whose build
// steps do nothing, with the programs built here.
class RunShTest : public ReplayTest {
protected:
    void SetUp() override
    {
        ReplayTest::SetUp();
        // Two levels above the harness program is the build folder, where CMake keeps its cache.
        // The cache names the source folder, so the test finds run.sh without a path of its own.
        const std::filesystem::path cache = std::filesystem::path(SHD_HARNESS_PATH).parent_path().parent_path() /
                                            "CMakeCache.txt";
        const std::regex home(R"(CMAKE_HOME_DIRECTORY:INTERNAL=(.*))");
        std::smatch match;
        // Needs a name: the match keeps iterators into this string, which must live until match[1]
        // has been read.
        const std::string strCache = shdtest::ReadWholeFile(cache);
        ASSERT_TRUE(std::regex_search(strCache, match, home));
        const std::filesystem::path source = match[1].str();
        std::filesystem::create_directories(m_checkout / "tools");
        std::filesystem::create_directories(m_checkout / "build" / "bin");
        std::filesystem::create_directories(m_caller);
        // The real script is what is tested. Just the programs and the build steps around it are
        // replaced, so no packages are installed and nothing is compiled.
        std::filesystem::copy_file(source / "run.sh", m_checkout / "run.sh");
        for (const char* pszProgram : {SHD_HARNESS_PATH, SHD_STANDIN_PATH}) {
            // Links and not copies, under the programs' own file names. A test that puts something
            // else in their place must remove the link first.
            std::filesystem::create_symlink(pszProgram, m_checkout / "build" / "bin" /
                                                            std::filesystem::path(pszProgram).filename());
        }
        // Defines the two functions as echoes. The word "built" later shows that run.sh went
        // through its build step, and on which stream the step's output went.
        WriteFile(m_checkout / "tools" / "deps.sh",
                  "SHD_RUN_PACKAGES=\"\"\nshd_install_deps() { echo installed; }\nshd_build() { echo built; }\n");
    }

    // run.sh called from m_caller with the arguments.
    RunResult Run(const std::vector<std::string>& vecArgs, const std::string& strName)
    {
        // Arguments after the script text count from $0: "bash" is $0 and the caller's folder $1,
        // which shift removes, so "$@" is run.sh and its arguments, with spaces and empty ones
        // intact. exec puts run.sh in the place of this shell, so the status waited for is the
        // script's.
        std::vector<std::string> vecAll = {"-c", "cd \"$1\" && shift && exec /bin/bash \"$@\"", "bash",
                                           m_caller.string(), (m_checkout / "run.sh").string()};
        vecAll.insert(vecAll.end(), vecArgs.begin(), vecArgs.end());
        shdtest::ChildProcess run("/bin/bash", vecAll, shdtest::HarnessEnvironment(m_dir / "memory.txt", {}),
                                  m_dir / (strName + ".out"), m_dir / (strName + ".err"));
        EXPECT_TRUE(run.Started());
        RunResult result;
        result.nStatus = run.Wait(120s);
        result.strOut = shdtest::ReadWholeFile(m_dir / (strName + ".out"));
        result.strErr = shdtest::ReadWholeFile(m_dir / (strName + ".err"));
        return result;
    }

    std::filesystem::path m_checkout = m_dir / "checkout";
    // A sibling of the checkout, so a file written relative to the wrong folder does not turn up
    // where the tests look for it.
    std::filesystem::path m_caller = m_dir / "elsewhere";
};

TEST_F(RunShTest, RecordsAndReplaysStrictlyFromTheCallersFolder)
{
    // Both paths are relative and use the two ways of giving a value, --har with a space and
    // --report with an equals sign. Each must be resolved against the caller's folder, even if the
    // script itself works elsewhere.
    const RunResult recorded = Run({"--har", "run.har", "--report=report.xml"}, "recorded");
    ASSERT_EQ(recorded.nStatus, 0) << recorded.strErr;
    EXPECT_TRUE(std::filesystem::exists(m_caller / "run.har"));
    EXPECT_TRUE(std::filesystem::exists(m_caller / "report.xml"));
    // Standard output is the harness's alone.
    EXPECT_THAT(recorded.strOut, Not(HasSubstr("built")));
    EXPECT_THAT(recorded.strErr, HasSubstr("built"));

    // Fewer requests than recorded: every one matched, the rest counted.
    const RunResult replayed = Run({"--replay=run.har", "--replay-strict", "--filter", "roomlist.0"}, "replayed");
    // Entries that were not served are counted but do not fail a strict replay; a request that
    // matched none would.
    EXPECT_EQ(replayed.nStatus, 0) << replayed.strErr;
    // The counts must start with a digit from 1 to 9, so "0 of 12" would not match: the filter has
    // to have left something unserved.
    EXPECT_THAT(replayed.strErr, ::testing::ContainsRegex("strict replay: 0 requests matched no entry; [1-9][0-9]* of "
                                                          "[1-9][0-9]* entries never served"));

    // An empty value and a missing one get the same message, and all three calls must end with
    // status 2.
    const struct {
        std::vector<std::string> vecArgs;
        const char* pszError;
    } kRefused[] = {
        {{"--replay="}, "run.sh: --replay needs an archive (FILE.har)\n"},
        {{"--replay"}, "run.sh: --replay needs an archive (FILE.har)\n"},
        {{"--replay-strict"}, "run.sh: --replay-strict needs --replay\n"},
    };
    for (const auto& refused : kRefused) {
        SCOPED_TRACE(refused.vecArgs.front());
        const RunResult result = Run(refused.vecArgs, "refused");
        EXPECT_EQ(result.nStatus, 2);
        EXPECT_THAT(result.strErr, ::testing::EndsWith(refused.pszError));
    }
    // run.sh's own options must come before the harness's usage text. If --replay-strict were not
    // in the output, find would give npos, the largest value of its type, and the comparison would
    // fail.
    const RunResult help = Run({"--help"}, "help");
    EXPECT_EQ(help.nStatus, 0);
    EXPECT_LT(help.strOut.find("--replay-strict"), help.strOut.find("Usage: shd-harness"));
}

// A harness that passes while another client asks the stand-in for what the
// archive lacks: the replay was not exact, and run.sh says so by its status.
TEST_F(RunShTest, AStrictReplayThatMissedFailsARunThatPassed)
{
    const std::filesystem::path harness = m_checkout / "build" / "bin" / "shd-harness";
    // Removes the link and not the program behind it. Without this step WriteFile would follow the
    // link and overwrite the harness that the other tests run.
    std::filesystem::remove(harness);
    WriteFile(harness,
              "#!/bin/bash\n"
              "exec 3<>\"/dev/tcp/${SHD_PROXY_HOST%:*}/${SHD_PROXY_HOST#*:}\" || exit 2\n"
              "printf 'GET /not-recorded HTTP/1.0\\r\\n\\r\\n' >&3\n"
              "cat <&3 >/dev/null\n");
    // A file written through a stream has no execute permission, so run.sh could not start it
    // without this.
    std::filesystem::permissions(harness, std::filesystem::perms::owner_all);
    WriteFile(m_caller / "one.har", Archive({Entry(kDay, "/recorded", Answer200("x"))}));
    for (const bool bStrict : {false, true}) {
        SCOPED_TRACE(bStrict);
        std::vector<std::string> vecArgs = {"--replay", "one.har"};
        if (bStrict) {
            vecArgs.emplace_back("--replay-strict");
        }
        const RunResult result = Run(vecArgs, "missed");
        // The same run passes without the option and fails with it: the harness's status is 0 both
        // times, so the 1 can come only from the strict replay.
        EXPECT_EQ(result.nStatus, bStrict ? 1 : 0) << result.strErr;
        EXPECT_THAT(result.strErr, HasSubstr("no recorded answer for GET /not-recorded"));
        // The note on the missing request is given in both modes, while the "unmatched:" line
        // belongs to the summary of a strict replay and must be absent otherwise.
        EXPECT_EQ(result.strErr.find("unmatched: GET /not-recorded") != std::string::npos, bStrict) << result.strErr;
    }
}

}  // namespace
