// What the console program shows of the HTTP exchanges it makes: the archive
// (--har) checked against the HAR 1.2 schema by Debian's node-har-validator,
// the curl-style trace (--verbose), and the judged exchange in a failure's
// report text. Each run goes against the scripted loopback server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <rapidjson/document.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ScriptedHttpServer.h"
#include "StandinProcess.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class ExchangeCliTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body. With an empty path, m_dir / "out" would
    // be a relative name in the working directory.
    void SetUp() override { ASSERT_FALSE(m_tmp.Path().empty()); }

    std::vector<std::string> Environment(const std::vector<std::string>& vecSettings) const
    {
        return shdtest::HarnessEnvironment(m_dir / "memory.txt", vecSettings);
    }

    int Run(const std::vector<std::string>& vecArgs, const std::vector<std::string>& vecSettings)
    {
        shdtest::ChildProcess harness(SHD_HARNESS_PATH, vecArgs, Environment(vecSettings), m_dir / "out",
                                      m_dir / "err");
        // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and so do
        // not compile in a function that returns int.
        EXPECT_TRUE(harness.Started());
        const int nStatus = harness.Wait(60s);
        // Read only after the wait, since a child still running may have written just part of its
        // output.
        m_strOut = shdtest::ReadWholeFile(m_dir / "out");
        m_strErr = shdtest::ReadWholeFile(m_dir / "err");
        return nStatus;
    }

    // "" when node-har-validator takes the file as HAR 1.2, else its complaint.
    std::string HarSchemaErrors(const std::filesystem::path& har)
    {
        // With -e there is no script file in the argument list, so process.argv[1] is the
        // archive's path. A refusal by the validator reaches the rejection handler, which prints
        // its error list, or the error as text when it has none.
        const std::string strScript =
            "const fs = require('fs');"
            "require('har-validator').har(JSON.parse(fs.readFileSync(process.argv[1], 'utf8')))"
            ".then(() => process.exit(0), e => { console.log(JSON.stringify(e.errors || String(e))); "
            "process.exit(1); });";
        std::vector<std::string> env = Environment({});
        // A script given by -e belongs to no package directory, so require needs this path to find
        // the system's har-validator.
        env.push_back("NODE_PATH=/usr/share/nodejs");
        shdtest::ChildProcess node("/usr/bin/node", {"-e", strScript, har.string()}, env, m_dir / "node.out",
                                   m_dir / "node.err");
        const int nStatus = node.Wait(60s);
        if (nStatus == 0) {
            return std::string();
        }
        // Both streams are needed: the handler prints the validator's complaints to stdout, while
        // an archive that is missing or is not JSON throws before there is a promise, and node
        // reports that on stderr.
        return "node ended with " + std::to_string(nStatus) + ": " + shdtest::ReadWholeFile(m_dir / "node.out") +
               shdtest::ReadWholeFile(m_dir / "node.err");
    }

    // The parser copies the strings into the document, so the temporary text may go. Text that
    // does not parse leaves no object behind, which is why callers assert IsObject before they
    // index: rapidjson treats a subscript on anything else as a programming error.
    static rapidjson::Document Load(const std::filesystem::path& har)
    {
        rapidjson::Document doc;
        doc.Parse(shdtest::ReadWholeFile(har).c_str());
        return doc;
    }

    // Must stay declared before m_dir, which is initialised from it; members are initialised in
    // the order of declaration.
    shdtest::CTempDir m_tmp{"shd-exchange"};
    const std::filesystem::path& m_dir = m_tmp.Path();
    std::string m_strOut;
    std::string m_strErr;
};

// The program started with SIGTERM already pending: blocked and raised in
// the child before exec, which keeps both, so that the signal is there
// before the program's first instruction. The raw wait status.
int RunWithTerminatePending(const std::vector<std::string>& vecArgs, const std::vector<std::string>& vecEnv,
                            const std::filesystem::path& outPath, const std::filesystem::path& errPath)
{
    // Everything execve needs is built before the fork, because allocating in the child could
    // block on a heap lock that another thread held at that moment. The string vectors must not
    // grow once pointers are taken: a short string keeps its characters inside the object, which a
    // reallocation moves.
    std::vector<std::string> vecArgv = {SHD_HARNESS_PATH};
    vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
    std::vector<char*> vecArgPointers;
    vecArgPointers.reserve(vecArgv.size() + 1);
    for (std::string& strArg : vecArgv) {
        vecArgPointers.push_back(strArg.data());
    }
    // execve finds the end of both lists by a null pointer, hence the extra element in each
    // reserve.
    vecArgPointers.push_back(nullptr);
    // A copy, since execve wants pointers to non-const characters and vecEnv is const.
    std::vector<std::string> vecEnvCopy = vecEnv;
    std::vector<char*> vecEnvPointers;
    vecEnvPointers.reserve(vecEnvCopy.size() + 1);
    for (std::string& strVar : vecEnvCopy) {
        vecEnvPointers.push_back(strVar.data());
    }
    vecEnvPointers.push_back(nullptr);
    // Close-on-exec applies to these descriptors only. The copies that dup2 makes on 0, 1 and 2 do
    // not inherit the flag and stay open in the program.
    const int fdIn = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int fdOut = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int fdErr = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_TRUE(fdIn >= 0 && fdOut >= 0 && fdErr >= 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls that are safe after a fork in a threaded process.
        sigset_t set;
        ::sigemptyset(&set);
        ::sigaddset(&set, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &set, nullptr);
        ::kill(::getpid(), SIGTERM);
        // _exit skips the exit handlers and stdio buffers inherited from the test process. The
        // codes 126 and 127 show up as an ordinary exit, so a caller that expects death by signal
        // fails; 127, for example, arrives as the raw status 127 * 256 = 32512.
        if (::dup2(fdIn, 0) < 0 || ::dup2(fdOut, 1) < 0 || ::dup2(fdErr, 2) < 0) {
            ::_exit(126);
        }
        ::execve(vecArgPointers[0], vecArgPointers.data(), vecEnvPointers.data());
        ::_exit(127);
    }
    // Only the parent gets here, also when the fork failed. The child has descriptors of its own,
    // so closing these does not disturb it.
    for (const int fd : {fdIn, fdOut, fdErr}) {
        ::close(fd);
    }
    int nStatus = -1;
    EXPECT_GT(pid, 0);
    // After a failed fork pid is -1, and waitpid(-1) would wait for any child of the test process.
    // The condition avoids that call and leaves the report to the check above.
    EXPECT_EQ(pid > 0 ? ::waitpid(pid, &nStatus, 0) : pid, pid);
    return nStatus;
}

// A member that is absent or no string gives "", so that a comparison fails with a readable
// message instead of tripping rapidjson's assertion. The value passed in must itself be an object.
std::string Field(const rapidjson::Value& object, const char* pszName)
{
    return object.HasMember(pszName) && object[pszName].IsString() ? object[pszName].GetString() : std::string();
}

// Two runs against one server: a plain one as the baseline, then one with the archive and the
// trace, which must leave standard output unchanged.
TEST_F(ExchangeCliTest, TheDefaultRunsArchiveHoldsEveryExchangeAndEveryHeaderTheServerSent)
{
    shdtest::ScriptedHttpServer server;
    shdtest::Headers headers = shdtest::RoomListHeaders();
    headers.emplace_back("X-Not-Listed", "kept all the same");
    headers.emplace_back("X-Latin1", "caf\xE9");  // not UTF-8: kept as bytes beside the text
    server.SetDefault(shdtest::Reply::Http(200, headers));
    const std::vector<std::string> vecSettings = {"SHD_PROXY_HOST=" + server.Address(),
                                                  "SHD_TEST_SERVER=" + server.Address()};
    ASSERT_EQ(Run({}, vecSettings), 0) << m_strErr;
    // Copied because the second Run overwrites both members.
    const std::string strPlainOut = m_strOut;
    const std::string strPlainErr = m_strErr;
    const std::size_t nPlainRequests = server.Requests().size();

    const std::filesystem::path har = m_dir / "run.har";
    ASSERT_EQ(Run({"--har", har.string(), "--verbose"}, vecSettings), 0) << m_strErr;
    EXPECT_EQ(m_strOut, strPlainOut);
    EXPECT_THAT(strPlainErr, Not(HasSubstr("> Get")));
    EXPECT_THAT(m_strErr, HasSubstr("[download.0] * Connected to 127.0.0.1 (127.0.0.1) port "));
    // One search text covers two lines, so the Host line must follow the request line directly,
    // with the same tag. The method is matched as "Get", in that case.
    EXPECT_THAT(m_strErr, HasSubstr("\n[roomlist.0] > Get /?cmd=GetRoomUserList&roomtype=1&roomid=0&gameid=2104833&"
                                    "groupid=1 HTTP/1.1\n[roomlist.0] > Host: " +
                                    server.Address() + "\n"));
    EXPECT_THAT(m_strErr, HasSubstr("\n[roomlist.1] < HTTP/1.1 200 OK\n"));
    EXPECT_THAT(m_strErr, HasSubstr("\n[download.1] < X-Not-Listed: kept all the same\n"));

    EXPECT_EQ(HarSchemaErrors(har), "");
    const rapidjson::Document doc = Load(har);
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("log"));
    const rapidjson::Value& log = doc["log"];
    EXPECT_EQ(Field(log["creator"], "name"), "shd-harness");
    std::vector<std::string> vecTitles;
    for (const auto& page : log["pages"].GetArray()) {
        vecTitles.push_back(Field(page, "title"));
    }
    // Comparing whole vectors checks the number of pages and their order at once.
    EXPECT_EQ(vecTitles, (std::vector<std::string>{"download.0", "roomlist.0", "download.1", "roomlist.1"}));
    const auto entries = log["entries"].GetArray();
    // The server counts the requests of both runs. Had the first made 8 and the total reached 16,
    // the archive would owe 8 entries.
    EXPECT_EQ(entries.Size(), server.Requests().size() - nPlainRequests);
    std::set<std::string> setPages;
    for (const auto& entry : entries) {
        setPages.insert(Field(entry, "pageref"));
        EXPECT_EQ(Field(entry["request"], "method"), "Get");
        EXPECT_EQ(entry["response"]["status"].GetInt(), 200);
        EXPECT_EQ(Field(entry, "serverIPAddress"), "127.0.0.1");
        std::vector<std::string> vecNames;
        // Declared inside the loop, so an entry without the header fails the check below and
        // cannot pass on the value of the entry before it.
        std::string strLatin1Base64;
        for (const auto& header : entry["response"]["headers"].GetArray()) {
            vecNames.push_back(Field(header, "name"));
            if (Field(header, "name") == "X-Latin1") {
                // 0xE9 opens a three-byte UTF-8 sequence that never continues, so the text holds
                // U+FFFD in its place, which is EF BF BD in UTF-8.
                EXPECT_EQ(Field(header, "value"), "caf\xEF\xBF\xBD");
                strLatin1Base64 = Field(header, "_valueBase64");
            }
        }
        // Only the presence of the names is checked; the answer may carry further headers.
        for (const auto& [strName, strValue] : headers) {
            EXPECT_THAT(vecNames, ::testing::Contains(strName));
        }
        // The four original bytes 63 61 66 E9 in base64: the first three give "Y2Fm", and the
        // single one left over gives "6Q" with two padding signs.
        EXPECT_EQ(strLatin1Base64, "Y2Fm6Q==");
    }
    // The set drops repeats, as when one page has several entries, and must still hold as many
    // references as there are titles.
    EXPECT_EQ(setPages.size(), 4u);
}

// The same against the program's own stand-in server, a server of another
// make than the scripted one (libmicrohttpd): its headers (Date among them)
// are whatever it sends.
TEST_F(ExchangeCliTest, TheDefaultRunAgainstTheStandInGivesAValidArchiveOfFourPages)
{
    shdtest::CStandinProcess standin(SHD_STANDIN_PATH, {});
    const unsigned nPort = standin.WaitListening(10s);
    // Port 0 counts as a server that never began to listen, and its output then explains why.
    ASSERT_NE(nPort, 0u) << standin.Output();
    const std::string strAddress = "127.0.0.1:" + std::to_string(nPort);
    const std::filesystem::path har = m_dir / "standin.har";
    ASSERT_EQ(Run({"--har", har.string()}, {"SHD_PROXY_HOST=" + strAddress, "SHD_TEST_SERVER=" + strAddress}), 0)
        << m_strErr;
    EXPECT_EQ(HarSchemaErrors(har), "");
    const rapidjson::Document doc = Load(har);
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("log"));
    EXPECT_EQ(doc["log"]["pages"].Size(), 4u);
    // download.0, roomlist.0, download.1 and roomlist.1's burst of five.
    const auto entries = doc["log"]["entries"].GetArray();
    // One entry for each of the three single requests and five for the burst: 1 + 1 + 1 + 5 = 8.
    EXPECT_EQ(entries.Size(), 8u);
    for (const auto& entry : entries) {
        EXPECT_EQ(Field(entry["request"], "method"), "Get");
        std::vector<std::string> vecNames;
        for (const auto& header : entry["response"]["headers"].GetArray()) {
            vecNames.push_back(Field(header, "name"));
        }
        EXPECT_THAT(vecNames, ::testing::IsSupersetOf({"Result-Num", "Result-Uin-List", "Result-Nick-List", "CurTime",
                                                       "Date", "Content-Length"}));
    }
}

// A server that trickles header lines until the request's deadline: the
// lines that came are shown as they came, each under its test case's name,
// the line it stopped inside as one cut short, before the time-out's error
// line; and the trace ends before the summary.
TEST_F(ExchangeCliTest, TheTraceShowsEachLineOfATricklingAnswerBeforeTheDeadlineEndsIt)
{
    shdtest::ScriptedHttpServer server;
    shdtest::Reply trickle;
    trickle.Send("HTTP/1.1 200 OK\r\n");
    for (int i = 0; i < 10; ++i) {
        // Ten delays of 100 ms spread the lines over about a second. The value is an escape
        // sequence that a terminal would act on, so the trace has to spell it out as text.
        trickle.Delay(100ms).Send("X-Trickle-" + std::to_string(i) + ": \x1B[2J\r\n");
    }
    // No line end follows, so the silence after it leaves the client inside a header line.
    trickle.Send("X-Half");
    trickle.Silence();
    server.SetDefault(trickle);
    ASSERT_EQ(Run({"--filter", "roomlist.0", "--verbose", "--max-time", "2"},
                  {"SHD_PROXY_HOST=" + server.Address(), "SHD_TEST_SERVER=" + server.Address()}),
              1)
        << m_strErr;
    // The bare ">" line is the empty line that closes the request's headers.
    const std::size_t nSent = m_strErr.find("[roomlist.0] >\n");
    const std::size_t nStatus = m_strErr.find("\n[roomlist.0] < HTTP/1.1 200 OK\n");
    const std::size_t nFirst = m_strErr.find("\n[roomlist.0] < X-Trickle-0: \\x1B[2J\n");
    const std::size_t nSecond = m_strErr.find("\n[roomlist.0] < X-Trickle-1: \\x1B[2J\n");
    const std::size_t nError = m_strErr.find("\n[roomlist.0] * Error 12002 ERROR_INTERNET_TIMEOUT\n");
    const std::size_t nSummary = m_strErr.find("test case run:");
    ASSERT_NE(nSent, std::string::npos) << m_strErr;
    ASSERT_NE(nError, std::string::npos) << m_strErr;
    // The status line, both trickle lines and the half line need no check of their own: a missing
    // one is npos, the largest size_t, and fails the comparison in which it stands on the left.
    EXPECT_LT(nSent, nStatus);
    EXPECT_LT(nStatus, nFirst);
    EXPECT_LT(nFirst, nSecond);
    // Searched as one text, so that the note must come directly below the line it speaks of.
    const std::size_t nHalf = m_strErr.find("\n[roomlist.0] < X-Half\n[roomlist.0] * the line above is cut short");
    EXPECT_LT(nSecond, nHalf);
    EXPECT_LT(nHalf, nError);
    EXPECT_LT(nError, nSummary);
    EXPECT_THAT(m_strErr, Not(HasSubstr("\x1B")));
}

TEST_F(ExchangeCliTest, TheArchiveIsCompleteAfterASignalAndAfterATimeOut)
{
    shdtest::ScriptedHttpServer server;
    shdtest::Reply silence;
    silence.Silence();
    server.SetDefault(silence);
    shdtest::RefusingPort refusing;
    // The two addresses differ on purpose: the download goes to the refusing port and fails at
    // once, while the room list goes to the silent server and hangs. Time-outs of 600000 ms, ten
    // minutes, outlast the test's 60 s wait, so the request cannot end by itself.
    const std::vector<std::string> vecSettings = {"SHD_PROXY_HOST=" + server.Address(),
                                                  "SHD_TEST_SERVER=127.0.0.1:" + std::to_string(refusing.Port()),
                                                  "SHD_RECEIVE_TIMEOUT_MS=600000", "SHD_REQUEST_TIMEOUT_MS=600000"};
    const std::vector<std::string> vecFilter = {"--filter", "download.0:roomlist.0"};
    for (const bool bSignal : {true, false}) {
        SCOPED_TRACE(bSignal ? "SIGTERM" : "--timeout");
        const std::filesystem::path har = m_dir / "run.har";
        std::vector<std::string> vecArgs = vecFilter;
        // The value 600 keeps --timeout out of the signal round, where SIGTERM has to be what ends
        // the run.
        vecArgs.insert(vecArgs.end(), {"--har", har.string(), "--timeout", bSignal ? "600" : "1"});
        // The server lives through both rounds, so the wait below must look for one request more
        // than it has already seen.
        const std::size_t nBefore = server.Requests().size();
        shdtest::ChildProcess harness(SHD_HARNESS_PATH, vecArgs, Environment(vecSettings), m_dir / "out",
                                      m_dir / "err");
        ASSERT_TRUE(harness.Started());
        if (bSignal) {
            // The refused download never reaches this server, so a new request here means that the
            // room list is under way. A signal sent earlier could end the run before the download
            // had its entry.
            ASSERT_TRUE(server.WaitForRequests(nBefore + 1, 30s));
            harness.Signal(SIGTERM);
            const std::optional<int> optStatus = harness.WaitStatus(60s);
            // The program must die of the signal itself, not exit with a code. The optional is
            // tested first, as there may be no status to take apart.
            EXPECT_TRUE(optStatus && WIFSIGNALED(*optStatus) && WTERMSIG(*optStatus) == SIGTERM);
        } else {
            EXPECT_EQ(harness.Wait(60s), 1);
        }
        EXPECT_EQ(HarSchemaErrors(har), "");
        const rapidjson::Document doc = Load(har);
        ASSERT_TRUE(doc.IsObject() && doc.HasMember("log"));
        // Two pages but one entry: the page of the unfinished room list is there even though
        // nothing refers to it.
        ASSERT_EQ(doc["log"]["pages"].Size(), 2u);
        // The refused download is an entry without an answer; the request
        // that never got one has not finished and is not in the archive.
        const auto entries = doc["log"]["entries"].GetArray();
        // Fatal, because the lines below index the first entry, and rapidjson asserts on an index
        // outside the array.
        ASSERT_EQ(entries.Size(), 1u);
        EXPECT_EQ(entries[0]["response"]["status"].GetInt(), 0);
        EXPECT_EQ(entries[0]["_error"]["code"].GetInt(), 12029);
        EXPECT_EQ(Field(entries[0]["_error"], "name"), "ERROR_INTERNET_CANNOT_CONNECT");
        std::size_t nFiles = 0;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
            // rfind from position 0 can match only at the start of the name, so this counts names
            // that begin with "run.har": the archive itself, and something like "run.har.tmp" if
            // it were left behind.
            nFiles += entry.path().filename().string().rfind("run.har", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(nFiles, 1u) << "nothing written beside the archive is left";
    }
}

TEST_F(ExchangeCliTest, TheArchiveIsCompleteWhenTheSignalCameBeforeTheProgramStarted)
{
    shdtest::ScriptedHttpServer server;
    shdtest::Reply silence;
    silence.Silence();
    server.SetDefault(silence);
    const std::filesystem::path har = m_dir / "pending.har";
    const std::filesystem::path report = m_dir / "pending.xml";
    // The old content is not JSON, so the schema check below passes only if the program replaced
    // it. The temporary stream closes at the end of this statement, before the program starts.
    std::ofstream(har) << "the archive of an earlier run";
    const int nStatus = RunWithTerminatePending({"--har", har.string(), "--report", report.string()},
                                                Environment({"SHD_PROXY_HOST=" + server.Address(),
                                                             "SHD_TEST_SERVER=" + server.Address()}),
                                                m_dir / "out", m_dir / "err");
    // Run is not used here, so the member is filled by hand for the messages and checks below.
    m_strErr = shdtest::ReadWholeFile(m_dir / "err");
    ASSERT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGTERM) << nStatus << ": " << m_strErr;
    EXPECT_THAT(m_strErr, HasSubstr("SIGTERM: the run ends here"));
    EXPECT_EQ(HarSchemaErrors(har), "");
    const rapidjson::Document doc = Load(har);
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("log")) << shdtest::ReadWholeFile(har);
    EXPECT_THAT(shdtest::ReadWholeFile(report), HasSubstr("<testsuites"));
    std::size_t nFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
        nFiles += entry.path().filename().string().rfind("pending.har", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(nFiles, 1u) << "nothing written beside the archive is left";
}

TEST_F(ExchangeCliTest, AFailedVerdictsReportTextCarriesTheExchangeItJudged)
{
    shdtest::ScriptedHttpServer server;
    shdtest::Headers headers = shdtest::RoomListHeaders();
    headers.emplace_back("X-Why", "overloaded\x1B[2J");
    // Long enough to go over what the report shows of the headers, so that the note about the cut
    // appears.
    headers.emplace_back("X-Long", std::string(5000, 'a'));
    server.SetDefault(shdtest::Reply::Http(500, headers));
    const std::filesystem::path report = m_dir / "report.xml";
    ASSERT_EQ(Run({"--filter", "download.1:roomlist.1", "--report", report.string()},
                  {"SHD_PROXY_HOST=" + server.Address(), "SHD_TEST_SERVER=" + server.Address()}),
              1)
        << m_strErr;
    const std::string strReport = shdtest::ReadWholeFile(report);
    for (const char* pszName : {"download.1", "roomlist.1"}) {
        SCOPED_TRACE(pszName);
        const std::size_t nCase = strReport.find(std::string("<testcase name=\"") + pszName + "\"");
        ASSERT_NE(nCase, std::string::npos);
        // Cuts out this test case alone, so that text from the other one cannot satisfy the
        // checks. The second argument is a length: a case from 200 to 900 takes 700 characters.
        const std::string strCase = strReport.substr(nCase, strReport.find("</testcase>", nCase) - nCase);
        EXPECT_THAT(strCase, HasSubstr("reason: "));
        // The report is searched as raw XML, so the expected text has its angle brackets and
        // ampersands in escaped form.
        EXPECT_THAT(strCase, HasSubstr("\n&gt; Get /?cmd=GetRoomUserList&amp;roomtype=1"));
        EXPECT_THAT(strCase, HasSubstr("\n&lt; HTTP/1.1 500 Internal Server Error\n&lt; Result-Num: 3\n"));
        // XML 1.0 does not allow the escape character even as a character reference, so it has to
        // appear spelled out.
        EXPECT_THAT(strCase, HasSubstr("\n&lt; X-Why: overloaded\\x1B[2J\n"));
        EXPECT_THAT(strCase, HasSubstr("[answer headers cut: "));
        // Five letters in a row would already betray a part of the long value: the line must be
        // left out whole, not shortened.
        EXPECT_THAT(strCase, Not(HasSubstr("aaaaa")));
    }
    // Nothing of it reaches the console.
    EXPECT_THAT(m_strErr, Not(HasSubstr("< HTTP/1.1 500")));
}

}  // namespace
