// The page of a run (--html) as its reader gets it: written by the console
// program against the scripted loopback server however the run ends, read
// back by testing/html_page_check.py (a parser that trusts nothing in it),
// and opened in a real browser, Debian's chromium, headless.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ScriptedHttpServer.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Starts the console program as a child process with --html and compares the accounts it leaves of
// one run: its exit status, its standard error and the page. A test scripts loopback servers first
// and hands their addresses to the child through environment settings. The page is then read as
// JSON from a Python checker, as raw text, or as the DOM a browser made of it. Page and child
// output lie in the fixture's temporary directory under file names that repeated runs reuse, so a
// result must be read before the next run in the same test.
constexpr const char* kChromium = "/usr/bin/chromium";

class HtmlPageTest : public ::testing::Test {
protected:
    // An empty path means there is no temporary directory. Going on would turn m_dir / "out" into
    // the relative path "out", and the tests would write into the current directory.
    void SetUp() override { ASSERT_FALSE(m_tmp.Path().empty()); }

    std::vector<std::string> Environment(const std::vector<std::string>& vecSettings) const
    {
        return shdtest::HarnessEnvironment(m_dir / "memory.txt", vecSettings);
    }

    // Waits for the child to end before reading its standard error, so m_strErr holds the whole
    // text. Each call replaces m_strErr and the "out" and "err" files. A child that does not start
    // is recorded with EXPECT, since ASSERT cannot be used in a function that returns a value.
    int Run(const std::vector<std::string>& vecArgs, const std::vector<std::string>& vecSettings)
    {
        shdtest::ChildProcess harness(SHD_HARNESS_PATH, vecArgs, Environment(vecSettings), m_dir / "out",
                                      m_dir / "err");
        EXPECT_TRUE(harness.Started());
        const int nStatus = harness.Wait(60s);
        m_strErr = shdtest::ReadWholeFile(m_dir / "err");
        return nStatus;
    }

    // What the checker found in the page; its "errors" say what is unsound.
    rapidjson::Document Check(const std::filesystem::path& page)
    {
        shdtest::ChildProcess checker("/usr/bin/python3", {SHD_SOURCE_DIR "/testing/html_page_check.py", page.string()},
                                      Environment({}), m_dir / "check.out", m_dir / "check.err");
        EXPECT_TRUE(checker.Started());
        // The checker's exit status is not looked at: what counts is whether it printed a JSON
        // object.
        checker.Wait(60s);
        rapidjson::Document doc;
        // When the text is not valid JSON, RapidJSON leaves the document null. The check below
        // then fails and shows the checker's standard error, and callers repeat IsObject() with
        // ASSERT before they index the document.
        doc.Parse(shdtest::ReadWholeFile(m_dir / "check.out").c_str());
        EXPECT_TRUE(doc.IsObject()) << shdtest::ReadWholeFile(m_dir / "check.err");
        return doc;
    }

    // Puts each error on its own line, so that a failed comparison with "" prints all of them at
    // once.
    static std::string Errors(const rapidjson::Document& doc)
    {
        std::string strErrors;
        if (doc.IsObject() && doc.HasMember("errors")) {
            for (const auto& error : doc["errors"].GetArray()) {
                strErrors += std::string(error.GetString()) + "\n";
            }
        }
        return strErrors;
    }

    // Copies the rows in page order; the tests read the cells as test case, verdict and reason.
    // The document must be an object with a "verdicts" array, because RapidJSON's operator[]
    // asserts on a missing member.
    static std::vector<std::vector<std::string>> Verdicts(const rapidjson::Document& doc)
    {
        std::vector<std::vector<std::string>> vecRows;
        for (const auto& row : doc["verdicts"].GetArray()) {
            // The reference stays valid while the cells are added, as vecRows does not grow again
            // until the next row.
            std::vector<std::string>& vecRow = vecRows.emplace_back();
            for (const auto& cell : row.GetArray()) {
                vecRow.emplace_back(cell.GetString());
            }
        }
        return vecRows;
    }

    // Copies the array of strings named pszName, in order. As in Verdicts, the member must exist.
    static std::vector<std::string> Strings(const rapidjson::Document& doc, const char* pszName)
    {
        std::vector<std::string> vecOut;
        for (const auto& value : doc[pszName].GetArray()) {
            vecOut.emplace_back(value.GetString());
        }
        return vecOut;
    }

    shdtest::CTempDir m_tmp{"shd-page"};
    // Refers into m_tmp, so it must stay declared after it: members are initialised in the order
    // of their declaration.
    const std::filesystem::path& m_dir = m_tmp.Path();
    std::string m_strErr;
};

// download.1 against a server that answers 500, roomlist.0 against one that
// takes the connection and never answers.
struct CFailingServers {
    // The extra fields follow the ordinary room list fields in the 500 answer, so a test can put
    // values of its own into what the page shows.
    CFailingServers(const shdtest::Headers& extra = {})
    {
        shdtest::Headers headers = shdtest::RoomListHeaders();
        headers.insert(headers.end(), extra.begin(), extra.end());
        error.SetDefault(shdtest::Reply::Http(500, headers));
        shdtest::Reply silence;
        silence.Silence();
        silent.SetDefault(silence);
    }
    // The receive time-out of 1000 ms lets the request to the silent server fail after about a
    // second. The object must outlive the run, since it owns both servers.
    std::vector<std::string> Settings() const
    {
        return {"SHD_TEST_SERVER=" + error.Address(), "SHD_PROXY_HOST=" + silent.Address(),
                "SHD_RECEIVE_TIMEOUT_MS=1000"};
    }
    shdtest::ScriptedHttpServer error;
    shdtest::ScriptedHttpServer silent;
};

TEST_F(HtmlPageTest, AFailingRunsPageShowsItsFailedRowsTheirReasonsAndTheJudgedStatusLine)
{
    CFailingServers servers;
    const std::filesystem::path page = m_dir / "run.html";
    ASSERT_EQ(Run({"--filter", "download.1:roomlist.0", "--html", page.string()}, servers.Settings()), 1) << m_strErr;
    const rapidjson::Document doc = Check(page);
    ASSERT_TRUE(doc.IsObject());
    EXPECT_EQ(Errors(doc), "");
    const std::vector<std::vector<std::string>> vecVerdicts = Verdicts(doc);
    // ASSERT, because the rows are indexed below.
    ASSERT_EQ(vecVerdicts.size(), 2u);
    EXPECT_EQ(vecVerdicts[0],
              (std::vector<std::string>{"download.1", "Failed",
                                        "the answer's status was 500 \"Internal Server Error\", not 2xx"}));
    EXPECT_EQ(vecVerdicts[1][0], "roomlist.0");
    EXPECT_EQ(vecVerdicts[1][1], "Failed");
    // Each reason is the one the console gave.
    for (const std::vector<std::string>& vecRow : vecVerdicts) {
        EXPECT_THAT(m_strErr, HasSubstr("reason: " + vecRow[0] + ": " + vecRow[2] + "\n"));
    }
    // Only the answer that arrived has a status line to judge. The silent server adds nothing
    // here, but appears among the statuses below as "no answer".
    EXPECT_EQ(Strings(doc, "judged"), (std::vector<std::string>{"HTTP/1.1 500 Internal Server Error"}));
    EXPECT_EQ(Strings(doc, "statuses"),
              (std::vector<std::string>{"500 Internal Server Error", "no answer: 12002 ERROR_INTERNET_TIMEOUT"}));
    EXPECT_EQ(std::string(doc["exit"].GetString()), "1");
    // The summary is the run's last line.
    EXPECT_THAT(m_strErr, ::testing::EndsWith(std::string(doc["summary"].GetString()) + "\n"));
}

// However the run ends, the page is complete: the test case that was cut
// short shows how, and the page names the status the program ended with.
TEST_F(HtmlPageTest, ThePageIsCompleteWhenASignalOrTheTimeOutEndsTheRun)
{
    shdtest::ScriptedHttpServer server;
    shdtest::Reply silence;
    silence.Silence();
    server.SetDefault(silence);
    // The exit status in the page follows the shell's convention for a signal: 128 + 15 for
    // SIGTERM gives 143. A run ended by its time-out counts as an ordinary failure, 1.
    struct Case {
        bool bSignal;
        const char* pszVerdict;
        const char* pszReason;
        const char* pszExit;
    };
    for (const Case& c : {Case{true, "Interrupted", "interrupted by SIGTERM", "143"},
                          Case{false, "Failed (time-out)", "did not end within 1 s", "1"}}) {
        SCOPED_TRACE(c.pszVerdict);
        const std::filesystem::path page = m_dir / "run.html";
        // The server serves both cases and its count carries on, so the wait below is for one
        // request more than were there before this run.
        const std::size_t nBefore = server.RequestCount();
        // Receive and request time-outs of 600000 ms are ten minutes, far beyond the 60 s waited
        // here, so neither can end the silent request first. That leaves the signal in one case
        // and --timeout 1 in the other; the signal case gets 600 s so that its own time-out stays
        // out of the way.
        shdtest::ChildProcess harness(SHD_HARNESS_PATH,
                                      {"--filter", "download.5:roomlist.0", "--html", page.string(), "--timeout",
                                       c.bSignal ? "600" : "1"},
                                      Environment({"SHD_PROXY_HOST=" + server.Address(),
                                                   "SHD_RECEIVE_TIMEOUT_MS=600000", "SHD_REQUEST_TIMEOUT_MS=600000"}),
                                      m_dir / "out", m_dir / "err");
        ASSERT_TRUE(harness.Started());
        if (c.bSignal) {
            // Signalling only once a request has arrived makes sure the program is in the middle
            // of a test case and not still starting up.
            ASSERT_TRUE(server.WaitForRequests(nBefore + 1, 30s));
            harness.Signal(SIGTERM);
            const std::optional<int> optStatus = harness.WaitStatus(60s);
            // The raw wait status shows that the process really died of SIGTERM. An ordinary exit
            // with 143 would not pass, although the page gives that number.
            EXPECT_TRUE(optStatus && WIFSIGNALED(*optStatus) && WTERMSIG(*optStatus) == SIGTERM);
        } else {
            EXPECT_EQ(harness.Wait(60s), 1);
        }
        const rapidjson::Document doc = Check(page);
        ASSERT_TRUE(doc.IsObject());
        EXPECT_EQ(Errors(doc), "");
        EXPECT_EQ(Verdicts(doc), (std::vector<std::vector<std::string>>{{"download.5", "OK", ""},
                                                                        {"roomlist.0", c.pszVerdict, c.pszReason}}));
        EXPECT_EQ(std::string(doc["exit"].GetString()), c.pszExit);
        std::size_t nFiles = 0;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
            // rfind with position 0 tests for a prefix, so "run.html" counts, and so would a
            // leftover such as "run.html.tmp". The second case writes over the first one's page,
            // which keeps the expected count at 1.
            nFiles += entry.path().filename().string().rfind("run.html", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(nFiles, 1u) << "nothing written beside the page is left";
    }
}

TEST_F(HtmlPageTest, APageThatCannotBeWrittenIsNamedAndAFailedRunStaysFailed)
{
    // The folder exists when the program starts and is declared before the server, whose handler
    // uses it by reference.
    const std::filesystem::path folder = m_dir / "pages";
    std::filesystem::create_directory(folder);
    shdtest::ScriptedHttpServer server;
    // While the test case runs the page's folder goes away.
    server.SetHandler([&](const shdtest::Request&) {
        // The error code overload keeps a failed removal from throwing inside the server's
        // handler.
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        return shdtest::Reply::Http(500, {});
    });
    const std::filesystem::path page = folder / "run.html";
    // The 500 answer already fails the test case, so 1 is the run's own result, and the page that
    // could not be written must not change it.
    EXPECT_EQ(Run({"--filter", "download.0", "--html", page.string()}, {"SHD_TEST_SERVER=" + server.Address()}), 1);
    EXPECT_THAT(m_strErr, HasSubstr("shd-harness: cannot write the page \"" + page.string() + "\": "));
}

// The memory sub-test's figures always, and its picture when gnuplot is on
// PATH; without it one line says why there is none.
TEST_F(HtmlPageTest, TheMemorySubTestShowsItsFiguresAndItsPictureOrWhyThereIsNone)
{
    shdtest::ScriptedHttpServer server;
    server.SetDefault(shdtest::Reply::Http(200, shdtest::RoomListHeaders()));
    // Checked before either round, since the first one needs a gnuplot that works.
    if (::access("/usr/bin/gnuplot", X_OK) != 0) {
        GTEST_SKIP() << "/usr/bin/gnuplot is missing: the tests stage installs gnuplot-nox";
    }
    const char* pszPath = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): one thread
    for (const bool bGnuplot : {true, false}) {
        SCOPED_TRACE(bGnuplot ? "gnuplot on PATH" : "no gnuplot");
        const std::filesystem::path page = m_dir / "memory.html";
        // Status 0 is wanted in both rounds: a missing gnuplot costs the picture, not the run. In
        // the second round PATH names only the temporary directory, where no gnuplot lies.
        ASSERT_EQ(Run({"--filter", "download.4", "--html", page.string()},
                      {"SHD_TEST_SERVER=" + server.Address(),
                       std::string("PATH=") +
                           (bGnuplot ? (pszPath != nullptr ? pszPath : "/usr/bin") : m_dir.string())}),
                  0)
            << m_strErr;
        const rapidjson::Document doc = Check(page);
        ASSERT_TRUE(doc.IsObject());
        EXPECT_EQ(Errors(doc), "");
        const std::string strPage = shdtest::ReadWholeFile(page);
        EXPECT_THAT(strPage, HasSubstr("<th>time_p99_us</th>"));
        EXPECT_THAT(strPage, HasSubstr("<p>1,000 exchanges;"));
        if (bGnuplot) {
            EXPECT_THAT(strPage, HasSubstr("<img alt=\"download times and working set\""));
            EXPECT_THAT(strPage, Not(HasSubstr("No picture")));
        } else {
            EXPECT_THAT(strPage, HasSubstr("No picture: gnuplot is not installed (not found on PATH); install the "
                                           "Debian package gnuplot-nox to have it drawn"));
            EXPECT_THAT(strPage, Not(HasSubstr("<img")));
        }
    }
}

// A PNG's width and height, from its header chunk.
std::pair<unsigned, unsigned> PngSize(const std::string& strPng)
{
    // Reads four bytes, most significant first: 00 00 05 00 gives 5 * 256 = 1280. It stops at the
    // end of a short string.
    auto at = [&](std::size_t nPos) {
        unsigned nValue = 0;
        for (std::size_t i = 0; i < 4 && nPos + i < strPng.size(); ++i) {
            nValue = (nValue << 8) | static_cast<unsigned char>(strPng[nPos + i]);
        }
        return nValue;
    };
    if (strPng.compare(0, 8, "\x89PNG\r\n\x1A\n") != 0 || strPng.compare(12, 4, "IHDR") != 0) {
        // No real picture has this size, so the caller's comparison fails for a file that is not a
        // PNG.
        return {0, 0};
    }
    // The signature takes 8 bytes, the chunk's length 4 and its type 4, which puts the width at 16
    // and the height right after it at 20.
    return {at(16), at(20)};
}

// The page of a failing run against a server whose header values are HTML
// and script, opened by chromium: what it made of the page (its DOM after
// loading, scripts run) holds the verdicts and the failing status, the
// hostile values as text and no element made of them; and a picture of it
// at 1280x800. SHD_PAGE_SCREENSHOT names a file to keep the picture in for a
// person to look at.
TEST_F(HtmlPageTest, ABrowserShowsAHostileServersValuesAsText)
{
    if (::access(kChromium, X_OK) != 0) {
        GTEST_SKIP() << kChromium << " is missing: the tests stage installs Debian's chromium";
    }
    // Each value tries another way out of plain text: an element with an event handler, an end tag
    // that would close a style sheet and start a script, and quotes that would end an attribute.
    CFailingServers servers({{"X-Img", "<img src=x onerror=alert(1)>"},
                             {"X-Style", "</style><script>document.title='owned'</script>"},
                             {"X-Quote", "\"'><b id=bold>b</b>&amp;"}});
    const std::filesystem::path page = m_dir / "hostile.html";
    ASSERT_EQ(Run({"--filter", "download.1:roomlist.0", "--html", page.string()}, servers.Settings()), 1) << m_strErr;

    const std::filesystem::path profile = m_dir / "profile";
    const std::filesystem::path shot = m_dir / "shot.png";
    // Shared by both browser runs. The profile lies in the temporary directory, the resolver rule
    // makes every host name look-up fail so that nothing is fetched from outside, and the window
    // size is what the picture is measured against at the end.
    std::vector<std::string> vecFlags = {"--headless",
                                         "--disable-gpu",
                                         "--user-data-dir=" + profile.string(),
                                         "--no-first-run",
                                         "--no-default-browser-check",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-default-apps",
                                         "--disable-extensions",
                                         "--disable-sync",
                                         "--metrics-recording-only",
                                         "--host-resolver-rules=MAP * ~NOTFOUND",
                                         "--hide-scrollbars",
                                         "--window-size=1280,800"};
    // Chromium's sandbox refuses to start as root.
    if (::geteuid() == 0) {
        vecFlags.emplace_back("--no-sandbox");
    }
    const std::vector<std::string> vecEnv = {"HOME=" + m_dir.string(), "PATH=/usr/bin:/bin"};
    const std::string strUrl = "file://" + page.string();
    std::vector<std::string> vecDump = vecFlags;
    // --dump-dom prints the loaded document to standard output, here dom.html. The browser writes
    // it out afresh: angle brackets in text become &lt; and &gt;, and attribute values get double
    // quotes.
    vecDump.insert(vecDump.end(), {"--dump-dom", strUrl});
    shdtest::ChildProcess dump(kChromium, vecDump, vecEnv, m_dir / "dom.html", m_dir / "dom.err");
    ASSERT_TRUE(dump.Started());
    ASSERT_EQ(dump.Wait(120s), 0) << shdtest::ReadWholeFile(m_dir / "dom.err");
    const std::string strDom = shdtest::ReadWholeFile(m_dir / "dom.html");

    // The page's one script ran: the policy admits it.
    EXPECT_THAT(strDom, HasSubstr("data-sortable=\"yes\""));
    EXPECT_THAT(strDom, HasSubstr("<td class=\"verdict\">Failed</td>"));
    EXPECT_THAT(strDom, HasSubstr(">download.1</a>"));
    EXPECT_THAT(strDom, HasSubstr(">roomlist.0</a>"));
    EXPECT_THAT(strDom, HasSubstr("<span class=\"status\">500 Internal Server Error</span>"));
    EXPECT_THAT(strDom, HasSubstr("&lt;img src=x onerror=alert(1)&gt;"));
    EXPECT_THAT(strDom, HasSubstr("&lt;/style&gt;&lt;script&gt;document.title='owned'&lt;/script&gt;"));
    // No element was made of them.
    EXPECT_THAT(strDom, Not(HasSubstr("<img")));
    // The server sent id=bold without quotes; had it become an element, the DOM would show it with
    // them.
    EXPECT_THAT(strDom, Not(HasSubstr("id=\"bold\"")));
    // The hostile script would have set the title to "owned".
    EXPECT_THAT(strDom, Not(HasSubstr("owned</title>")));
    std::size_t nScripts = 0;
    // Counts start tags only. The hostile one shown as text begins with &lt; and does not match,
    // so a second hit would be a script that got in.
    for (std::size_t nAt = strDom.find("<script"); nAt != std::string::npos; nAt = strDom.find("<script", nAt + 1)) {
        ++nScripts;
    }
    EXPECT_EQ(nScripts, 1u);

    // A second start with the same profile, possible because the first browser has ended by now.
    std::vector<std::string> vecShot = vecFlags;
    vecShot.insert(vecShot.end(), {"--screenshot=" + shot.string(), strUrl});
    shdtest::ChildProcess screenshot(kChromium, vecShot, vecEnv, m_dir / "shot.out", m_dir / "shot.err");
    ASSERT_TRUE(screenshot.Started());
    ASSERT_EQ(screenshot.Wait(120s), 0) << shdtest::ReadWholeFile(m_dir / "shot.err");
    EXPECT_EQ(PngSize(shdtest::ReadWholeFile(shot)), (std::pair<unsigned, unsigned>{1280, 800}));
    // Without an error code copy_file throws when it fails, so a picture that could not be kept
    // fails the test. An older picture of that name is replaced.
    if (const char* pszKeep = std::getenv("SHD_PAGE_SCREENSHOT")) {  // NOLINT(concurrency-mt-unsafe): one thread
        std::filesystem::copy_file(shot, pszKeep, std::filesystem::copy_options::overwrite_existing);
    }
}

}  // namespace
