// The program's command line, settings checks, test-case selection and JUnit
// report, without running a test case.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CRunMonitor.h"
#include "CSimpleHttpDownloaderMgr.h"
#include "ChildProcess.h"
#include "CommandLine.h"
#include "JunitparserView.h"
#include "MessagePump.h"
#include "ReasonLine.h"
#include "RunPlan.h"
#include "RunReport.h"
#include "SHDMultiTestCases.h"
#include "ScriptedHttpServer.h"
#include "Settings.h"
#include "StartChecks.h"
#include "TestCatalog.h"
#include "TestSupport.h"
#include "port/crt.h"
#include "port/msgbox.h"
#include "port/replace_file.h"
#include "port/thread.h"
#include "port/wininet.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Copies the entries' C strings into std::string, so that EXPECT_EQ compares them by content and
// not by address, and a failed comparison prints both lists in their order.
std::vector<std::string> Names(const std::vector<shdapp::CCatalogEntry>& vecEntries)
{
    std::vector<std::string> vecNames;
    vecNames.reserve(vecEntries.size());
    for (const shdapp::CCatalogEntry& entry : vecEntries) {
        vecNames.push_back(entry.pszName);
    }
    return vecNames;
}

TEST(TestCatalogTest, GlobsMatchWholeNames)
{
    struct Case {
        const char* pszPattern;
        const char* pszName;
        bool bMatch;
    };
    // Both ends of the name are bound: "download.0" leaves the last character of "download.01"
    // over and so does not match it. A star may stand for no characters at all ("download.*" takes
    // "download."), while a question mark needs exactly one. "*a*a*" fails on "download.0" because
    // that name holds a single "a", and "*o*o*.0" finds its two in "roomlist.0".
    for (const Case& c : std::vector<Case>{
             {"download.0", "download.0", true},
             {"download.0", "download.01", false},
             {"download.", "download.0", false},
             {"download.*", "download.5", true},
             {"download.*", "download.", true},
             {"*.1", "roomlist.1", true},
             {"*.1", "roomlist.10", false},
             {"d?wnload.?", "download.3", true},
             {"download.?", "download.", false},
             {"*o*o*.0", "roomlist.0", true},
             {"*a*a*", "download.0", false},
             {"**", "", true},
             {"?", "", false},
         }) {
        EXPECT_EQ(shdapp::MatchesGlob(c.pszPattern, c.pszName), c.bMatch) << c.pszPattern << " vs " << c.pszName;
    }
}

// Tells apart two orders of the same entries: a filter yields them in catalogue order, while no
// filter at all yields a short default set that alternates between the two suites.
TEST(TestCatalogTest, FiltersSelectInCatalogueOrderAndDefaultsKeepTheirOrder)
{
    using V = std::vector<std::string>;
    // The full catalogue in its order. Later tests pick entries by index and depend on it: index 4
    // is download.4 and index 6 is roomlist.0, so an entry put in between shifts what they test.
    const V all = {"download.0", "download.1", "download.2", "download.3",
                   "download.4", "download.5", "roomlist.0", "roomlist.1"};
    struct Case {
        // An absent filter and an empty one differ: absent selects the four defaults, "" selects
        // all eight entries.
        std::optional<std::string> optFilter;
        V expected;
    };
    // Colons separate patterns, and the ones after the "-" take entries away again. In
    // "download.*-download.4:*.5:roomlist.*" the first part selects download.0 to download.5, then
    // download.4 and download.5 drop out, which leaves 0 to 3. With nothing before the "-" the
    // selection starts from everything, and empty patterns between colons are passed over, as
    // ":download.0::" shows.
    for (const Case& c : std::vector<Case>{
             {std::nullopt, {"download.0", "roomlist.0", "download.1", "roomlist.1"}},
             {"*", all},
             {"", all},
             {"download.*", {"download.0", "download.1", "download.2", "download.3", "download.4", "download.5"}},
             // A list selects in the catalogue's order, not the list's.
             {"roomlist.1:download.3:download.2", {"download.2", "download.3", "roomlist.1"}},
             {"*.1", {"download.1", "roomlist.1"}},
             {"-download.*", {"roomlist.0", "roomlist.1"}},
             {"download.*-download.4:*.5:roomlist.*", {"download.0", "download.1", "download.2", "download.3"}},
             {":download.0::", {"download.0"}},
             {"nothing*", {}},
             {"download", {}},
             {"*-*", {}},
         }) {
        EXPECT_EQ(Names(shdapp::SelectTestCases(c.optFilter)), c.expected) << c.optFilter.value_or("<none>");
    }
}

TEST(TestCatalogTest, EveryEntryHasATitle)
{
    for (const shdapp::CCatalogEntry& entry : shdapp::Catalog()) {
        EXPECT_FALSE(shdapp::TitleOf(entry).empty()) << entry.pszName;
    }
    // Holds one title to its exact text, which also shows that the Chinese characters arrive whole
    // as wide text. The entry at index 4 is download.4.
    EXPECT_EQ(shdapp::TitleOf(shdapp::Catalog()[4]), L"性能测试,内存检测");
}

// A refused command line gives bRun false, exit code 2 and a message in strErr that names the
// offending argument. An accepted one says nothing on either stream.
TEST(CommandLineTest, OptionsAndUsageErrors)
{
    struct Case {
        std::vector<std::string> args;
        bool bRun;
        int nExitCode;
        const char* pszErr;  // a part of standard error, or null for none
    };
    // The numeric rows sit at the edges of the accepted ranges: 0 and 1000001 are refused for
    // --repeat. For --timeout, 2147484 seconds would be 2,147,484,000 milliseconds, just above
    // 2,147,483,647, the largest signed 32-bit number. The picture's file ending is compared
    // without regard to case, so M.PNG passes.
    for (const Case& c : std::vector<Case>{
             {{}, true, 0, nullptr},
             {{"--list"}, true, 0, nullptr},
             {{"--filter", "download.*", "--repeat", "3", "--timeout", "5", "--report", "r.xml"}, true, 0, nullptr},
             {{"--bogus"}, false, 2, "--bogus"},
             {{"extra"}, false, 2, "extra"},
             {{"--repeat", "0"}, false, 2, "--repeat"},
             {{"--repeat", "two"}, false, 2, "--repeat"},
             {{"--timeout", "0"}, false, 2, "--timeout"},
             {{"--timeout", "-1"}, false, 2, "--timeout"},
             {{"--filter"}, false, 2, "--filter"},
             // Decimal only, as the help says: a leading zero is not octal,
             // and hexadecimal is refused.
             {{"--repeat", "0x10"}, false, 2, "--repeat is \"0x10\""},
             {{"--timeout", "0x10"}, false, 2, "--timeout is \"0x10\""},
             {{"--repeat", "1000001"}, false, 2, "--repeat"},
             {{"--timeout", "2147484"}, false, 2, "--timeout"},
             {{"--report", ""}, false, 2, "--report is \"\""},
             {{"--plot", ""}, false, 2, "--plot is \"\""},
             {{"--plot"}, false, 2, "--plot"},
             {{"--plot", "m.pdf"}, false, 2, "--plot is \"m.pdf\": expected a picture's name ending in .svg or .png"},
             {{"--plot=M.PNG"}, true, 0, nullptr},
             // An empty value after "=" is the empty value, not the next argument.
             {{"--report=", "--list"}, false, 2, "--report is \"\""},
             {{"--har=", "--list"}, false, 2, "--har is \"\""},
             {{"--plot=", "x.svg"}, false, 2, "not expected: x.svg"},
             {{"--repeat=", "3"}, false, 2, "not expected: 3"},
             {{"--repeat="}, false, 2, "--repeat is \"\""},
             {{"--report=r.xml", "--list"}, true, 0, nullptr},
             // The parser's own messages quote the arguments escaped.
             {{"--bogus\x1B[2J"}, false, 2, "--bogus\\x1B[2J"},
             {{"extra\x1B]0;title\x07"}, false, 2, "extra\\x1B]0;title\\x07"},
         }) {
        // The arguments come without the program's name, and the version is handed in as text, so
        // the outcome rests on nothing but these two values.
        const shdapp::CParseResult result = shdapp::ParseCommandLine(c.args, "7.8.9");
        const std::string strArgs = ::testing::PrintToString(c.args);
        EXPECT_EQ(result.bRun, c.bRun) << strArgs;
        EXPECT_EQ(result.nExitCode, c.nExitCode) << strArgs;
        EXPECT_EQ(result.strOut, "") << strArgs;
        // Checked for every row, since an argument repeated raw in a message could send escape
        // sequences to the user's terminal. The last two rows carry such a byte and expect it
        // spelt out as \x1B.
        EXPECT_EQ(result.strErr.find('\x1B'), std::string::npos) << strArgs;
        // Without an expected message strErr must be empty, so that even a mere warning on an
        // accepted command line fails the test. Every refusal must also carry the usage line.
        if (c.pszErr == nullptr) {
            EXPECT_EQ(result.strErr, "") << strArgs;
        } else {
            EXPECT_THAT(result.strErr, HasSubstr(c.pszErr)) << strArgs;
            EXPECT_THAT(result.strErr, HasSubstr(shdapp::kUsageLine)) << strArgs;
        }
    }
}

TEST(CommandLineTest, ValuesReachTheOptions)
{
    // The value "-download.4" begins with a dash and must still be taken as the value of --filter,
    // not as an option of its own. Both ways of giving a value, separate and after "=", are mixed
    // here.
    const shdapp::CParseResult result = shdapp::ParseCommandLine({"--filter", "-download.4", "--repeat", "3",
                                                                  "--timeout", "7", "--report", "r.xml", "--proxy-host",
                                                                  "gp.example:8000", "--memory-log", "m.txt", "--plot",
                                                                  "m.svg", "--max-time=2.5", "--list"},
                                                                 "1.0");
    ASSERT_TRUE(result.bRun);
    const shdapp::CRunOptions& options = result.options;
    EXPECT_TRUE(options.bList);
    EXPECT_EQ(options.optFilter, std::optional<std::string>("-download.4"));
    EXPECT_EQ(options.nRepeat, 3u);
    EXPECT_EQ(options.nTimeoutSeconds, 7u);
    EXPECT_EQ(options.strReport, "r.xml");
    EXPECT_EQ(options.strPlot, "m.svg");
    // Options that stand for a setting land in the map under the variable's name, as the text the
    // user typed: "2.5" is still in seconds here, and ReadSettings converts it later. Comparing
    // the whole map also shows that no setting appears that was not given.
    const std::map<std::string, std::string> expected = {{"SHD_PROXY_HOST", "gp.example:8000"},
                                                         {"SHD_MEMORY_LOG", "m.txt"},
                                                         {"SHD_REQUEST_TIMEOUT_MS", "2.5"}};
    EXPECT_EQ(options.mapSettings, expected);

    // Read as octal, "010" would be 8; the test expects the decimal 10.
    const shdapp::CParseResult leadingZeros = shdapp::ParseCommandLine({"--repeat", "010", "--timeout", "010"}, "1.0");
    ASSERT_TRUE(leadingZeros.bRun) << leadingZeros.strErr;
    EXPECT_EQ(leadingZeros.options.nRepeat, 10u);
    EXPECT_EQ(leadingZeros.options.nTimeoutSeconds, 10u);

    // With no arguments the filter must be absent and not empty, because an empty one would select
    // the whole catalogue in place of the default set.
    const shdapp::CRunOptions defaults = shdapp::ParseCommandLine({}, "1.0").options;
    EXPECT_FALSE(defaults.optFilter.has_value());
    EXPECT_EQ(defaults.nRepeat, 1u);
    EXPECT_EQ(defaults.nTimeoutSeconds, 600u);
    EXPECT_TRUE(defaults.mapSettings.empty());
}

// Asking for the help or the version ends the program with success: bRun is false as for a usage
// error, but the exit code is 0 and the text goes to strOut.
TEST(CommandLineTest, HelpNamesEveryOptionAndSettingAndVersionPrintsTheVersion)
{
    const shdapp::CParseResult help = shdapp::ParseCommandLine({"--help"}, "1.0");
    EXPECT_FALSE(help.bRun);
    EXPECT_EQ(help.nExitCode, 0);
    for (const char* pszName : {"--list",
                                "--filter",
                                "--repeat",
                                "--report",
                                "--plot",
                                "gnuplot-nox",
                                "--timeout",
                                "--proxy-host",
                                "--test-server",
                                "--memory-log",
                                "--connect-timeout",
                                "--receive-timeout",
                                "--max-time",
                                "--version",
                                "SHD_PROXY_HOST",
                                "SHD_TEST_SERVER",
                                "SHD_MEMORY_LOG",
                                "SHD_CONNECT_TIMEOUT_MS",
                                "SHD_RECEIVE_TIMEOUT_MS",
                                "SHD_REQUEST_TIMEOUT_MS",
                                "Exit status"}) {
        EXPECT_THAT(help.strOut, HasSubstr(pszName));
    }
    const shdapp::CParseResult version = shdapp::ParseCommandLine({"--version"}, "7.8.9");
    EXPECT_FALSE(version.bRun);
    EXPECT_EQ(version.nExitCode, 0);
    // Compared whole, newline included, so that nothing else can slip into the output that scripts
    // read.
    EXPECT_EQ(version.strOut, "shd-harness 7.8.9\n");
}

// The settings are described once, by the program: the README quotes the
// help's lines, which are also the manual page's.
TEST(CommandLineTest, TheReadmeQuotesEverySettingAsTheHelpDescribesIt)
{
    // Picks the settings' lines out of the help by their beginning, two spaces and then the
    // variable's name. A description that ran on into a second line would lose that part here.
    std::istringstream help(shdapp::ParseCommandLine({"--help"}, "1.0").strOut);
    std::vector<std::string> vecHelpLines;
    for (std::string strLine; std::getline(help, strLine);) {
        if (strLine.rfind("  SHD_", 0) == 0 || strLine.rfind("  http_proxy", 0) == 0) {
            vecHelpLines.push_back(strLine);
        }
    }
    // One line for each setting in the table, and one more for http_proxy, which has no row there.
    // The count also keeps the comparison at the end from passing on two empty lists.
    EXPECT_EQ(vecHelpLines.size(), shdapp::SettingsTable().size() + 1);

    // SHD_SOURCE_DIR must be defined by the build as a string literal, so that the README is found
    // whatever folder the test runs in.
    std::ifstream readme(std::string(SHD_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(readme.is_open());
    std::vector<std::string> vecReadmeLines;
    bool bInSettings = false;
    bool bInBlock = false;
    // Walks the README with two flags. Each second-level heading decides anew whether the Settings
    // section is open, while a "### " heading does not begin with "## " and so leaves it open.
    // Inside the section each fence line turns the block flag over, and just the lines between
    // fences are kept, not the fences themselves.
    for (std::string strLine; std::getline(readme, strLine);) {
        if (strLine.rfind("## ", 0) == 0) {
            bInSettings = strLine == "## Settings";
        } else if (bInSettings && strLine.rfind("```", 0) == 0) {
            bInBlock = !bInBlock;
        } else if (bInSettings && bInBlock) {
            vecReadmeLines.push_back(strLine);
        }
    }
    // The lines must agree in text and in order, so a changed description in the program fails
    // here until the README is changed as well.
    EXPECT_EQ(vecReadmeLines, vecHelpLines);
}

// Time-outs have one upper limit in two units: 2147483647 milliseconds and 2147483.647 seconds are
// the last values accepted, and the next millisecond is refused in both. Zero is refused too, as
// are signs, exponents, unit letters and surrounding blanks.
TEST(SettingsTest, AcceptedForms)
{
    using shdapp::ESettingKind;
    struct Case {
        ESettingKind eKind;
        const char* pszValue;
        bool bWellFormed;
    };
    for (const Case& c : std::vector<Case>{
             {ESettingKind::HostPort, "127.0.0.1", true},
             {ESettingKind::HostPort, "127.0.0.1:8080", true},
             {ESettingKind::HostPort, "gp-1.example.com:1", true},
             {ESettingKind::HostPort, "localhost:65535", true},
             {ESettingKind::HostPort, "my_host.local", true},
             {ESettingKind::HostPort, "_srv.example:80", true},
             {ESettingKind::HostPort, "0.0.0.0", true},
             {ESettingKind::HostPort, "255.255.255.255:9", true},
             {ESettingKind::HostPort, "010.example.com", true},
             {ESettingKind::HostPort, "1.2.3.example", true},
             // The resolver would read these as other addresses than they seem.
             {ESettingKind::HostPort, "010.0.0.1:9", false},
             {ESettingKind::HostPort, "127.0.0.01", false},
             {ESettingKind::HostPort, "2130706433:9", false},
             {ESettingKind::HostPort, "127.1", false},
             {ESettingKind::HostPort, "127.0.1", false},
             {ESettingKind::HostPort, "0x7f.0.0.1", false},
             {ESettingKind::HostPort, "127.0.0.0x1", false},
             {ESettingKind::HostPort, "0X7F000001", false},
             {ESettingKind::HostPort, "1.2.3.4.5", false},
             {ESettingKind::HostPort, "256.0.0.1", false},
             {ESettingKind::HostPort, "example.123", false},
             {ESettingKind::HostPort, "127.0.0.1:http", false},
             {ESettingKind::HostPort, "127.0.0.1:0", false},
             {ESettingKind::HostPort, "127.0.0.1:65536", false},
             {ESettingKind::HostPort, "127.0.0.1:99999999999999999999", false},
             {ESettingKind::HostPort, "127.0.0.1:", false},
             {ESettingKind::HostPort, "127.0.0.1:+80", false},
             {ESettingKind::HostPort, "127.0.0.1: 80", false},
             {ESettingKind::HostPort, "[::1]:8080", false},
             {ESettingKind::HostPort, "::1", false},
             {ESettingKind::HostPort, ":8080", false},
             {ESettingKind::HostPort, "", false},
             {ESettingKind::HostPort, "a..b", false},
             {ESettingKind::HostPort, ".example", false},
             {ESettingKind::HostPort, "-host", false},
             {ESettingKind::HostPort, "ho st", false},
             {ESettingKind::HostPort, "host/path", false},
             {ESettingKind::HostPort, "user@host", false},
             {ESettingKind::HostPort, "http://host", false},
             {ESettingKind::HostPort, "host\r\n", false},
             {ESettingKind::TimeoutMs, "1", true},
             {ESettingKind::TimeoutMs, "2147483647", true},
             {ESettingKind::TimeoutMs, "0", false},
             {ESettingKind::TimeoutMs, "2147483648", false},
             {ESettingKind::TimeoutMs, "-5", false},
             {ESettingKind::TimeoutMs, "abc", false},
             {ESettingKind::TimeoutMs, "10s", false},
             {ESettingKind::TimeoutMs, " 10", false},
             {ESettingKind::TimeoutMs, "", false},
             {ESettingKind::TimeoutMs, "1.5", false},
             {ESettingKind::TimeoutSeconds, "2", true},
             {ESettingKind::TimeoutSeconds, "0.001", true},
             {ESettingKind::TimeoutSeconds, ".5", true},
             {ESettingKind::TimeoutSeconds, "1.", true},
             {ESettingKind::TimeoutSeconds, "2147483.647", true},
             {ESettingKind::TimeoutSeconds, "2147483.648", false},
             {ESettingKind::TimeoutSeconds, "0", false},
             {ESettingKind::TimeoutSeconds, "0.0004", false},
             {ESettingKind::TimeoutSeconds, "0.000", false},
             {ESettingKind::TimeoutSeconds, ".", false},
             {ESettingKind::TimeoutSeconds, "1.2.3", false},
             {ESettingKind::TimeoutSeconds, "1,5", false},
             {ESettingKind::TimeoutSeconds, "-1", false},
             {ESettingKind::TimeoutSeconds, "+1", false},
             {ESettingKind::TimeoutSeconds, "1e3", false},
             {ESettingKind::TimeoutSeconds, "2s", false},
             {ESettingKind::TimeoutSeconds, "", false},
             {ESettingKind::Path, "/tmp/x.txt", true},
             {ESettingKind::Path, "", false},
         }) {
        // The quotes around the value make the empty string and leading blanks visible in a
        // failure message.
        EXPECT_EQ(shdapp::IsWellFormed(c.eKind, c.pszValue), c.bWellFormed) << "'" << c.pszValue << "'";
    }
}

// The result must be exact to the millisecond. A fraction counts by its place, so ".25" gives 250
// and not 25, and "007.010" gives 7010 with the zeros in front ignored. At 2147483.647 a
// conversion that rounded down would lose the last millisecond.
TEST(SettingsTest, SecondsBecomeWholeMilliseconds)
{
    for (const auto& [pszSeconds, ulMs] : std::vector<std::pair<const char*, unsigned long>>{
             {"2", 2000}, {"0.5", 500}, {".25", 250}, {"1.", 1000}, {"007.010", 7010}, {"2147483.647", 2147483647}}) {
        EXPECT_EQ(shdapp::ParseTimeoutSeconds(pszSeconds), std::optional<unsigned long>(ulMs)) << pszSeconds;
    }
}

// ParseHostPort yields the parts and HostPortText puts them together again, the port appearing in
// the text just when there is one.
TEST(SettingsTest, HostAndPortAreReadOnce)
{
    const std::optional<shdapp::CHostPort> withPort = shdapp::ParseHostPort("gp_1.example:8000");
    ASSERT_TRUE(withPort.has_value());
    EXPECT_EQ(withPort->strHost, "gp_1.example");
    EXPECT_EQ(withPort->nPort, 8000);
    const std::optional<shdapp::CHostPort> withoutPort = shdapp::ParseHostPort("127.0.0.1");
    ASSERT_TRUE(withoutPort.has_value());
    EXPECT_EQ(withoutPort->strHost, "127.0.0.1");
    // Zero stands for "no port given". It cannot be confused with a port from the user, because
    // ":0" is refused as malformed.
    EXPECT_EQ(withoutPort->nPort, 0);
    EXPECT_FALSE(shdapp::ParseHostPort("127.0.0.1:010x").has_value());
    EXPECT_EQ(shdapp::HostPortText(*withPort), "gp_1.example:8000");
    EXPECT_EQ(shdapp::HostPortText(*withoutPort), "127.0.0.1");
    // The port is kept as a number, so the zeros of "0080" are gone when it is written out again,
    // and the port is not read as octal.
    EXPECT_EQ(shdapp::HostPortText(*shdapp::ParseHostPort("h:0080")), "h:80");
}

// Gives the settings' environment variables back as it found them.
class SettingsEnvTest : public ::testing::Test {
protected:
    // Clears each setting's variable before the test, so that whatever the developer or the build
    // machine has exported cannot change the result.
    void SetUp() override
    {
        for (const shdapp::CSettingInfo& info : shdapp::SettingsTable()) {
            const char* pszValue = std::getenv(info.pszVariable);
            // The value is copied into a std::string before unsetenv, since the pointer that
            // getenv returned need not stay valid after it. An empty optional records that the
            // variable was unset, which is not the same as set to an empty value.
            m_vecSaved.emplace_back(info.pszVariable,
                                    pszValue ? std::optional<std::string>(pszValue) : std::optional<std::string>());
            ::unsetenv(info.pszVariable);
        }
    }
    // Runs after a failed ASSERT as well, so a test may return early with variables still set and
    // the next one is not affected.
    void TearDown() override
    {
        // What ApplySettings handed down goes back to the defaults.
        port::SetHttpSettings({});
        for (const auto& [strName, optValue] : m_vecSaved) {
            if (optValue) {
                ::setenv(strName.c_str(), optValue->c_str(), 1);
            } else {
                ::unsetenv(strName.c_str());
            }
        }
    }

private:
    // Variable names with the values SetUp found; no value means that TearDown must remove the
    // variable and not set it to "".
    std::vector<std::pair<std::string, std::optional<std::string>>> m_vecSaved;
};

TEST_F(SettingsEnvTest, EachMalformedVariableIsNamedWithItsValueAndTheExpectedForm)
{
    // The starting point: with nothing set there is nothing to complain about, so each error seen
    // below comes from the one variable set there.
    EXPECT_TRUE(shdapp::ReadSettings({}).vecErrors.empty());
    for (const shdapp::CSettingInfo& info : shdapp::SettingsTable()) {
        // Empty counts as unset, as the code that reads the setting treats it.
        ::setenv(info.pszVariable, "", 1);
        EXPECT_TRUE(shdapp::ReadSettings({}).vecErrors.empty()) << info.pszVariable;
    }
    struct Case {
        const char* pszVariable;
        const char* pszValue;
        const char* pszExpected;
    };
    for (const Case& c : std::vector<Case>{
             {"SHD_PROXY_HOST", "127.0.0.1:http", "port from 1 to 65535"},
             {"SHD_TEST_SERVER", "[::1]:8080", "port from 1 to 65535"},
             {"SHD_CONNECT_TIMEOUT_MS", "0", "milliseconds from 1 to 2147483647"},
             {"SHD_RECEIVE_TIMEOUT_MS", "abc", "milliseconds from 1 to 2147483647"},
             {"SHD_REQUEST_TIMEOUT_MS", "2147483648", "milliseconds from 1 to 2147483647"},
         }) {
        ::setenv(c.pszVariable, c.pszValue, 1);
        const std::vector<std::string> vecErrors = shdapp::ReadSettings({}).vecErrors;
        // Exactly one error, as each round removes its variable again. The check has to be an
        // ASSERT, because the next lines read element 0.
        ASSERT_EQ(vecErrors.size(), 1u) << c.pszVariable;
        EXPECT_THAT(vecErrors[0], HasSubstr(std::string(c.pszVariable) + " is \"" + c.pszValue + "\""));
        EXPECT_THAT(vecErrors[0], HasSubstr(c.pszExpected));
        ::unsetenv(c.pszVariable);
    }
}

// One set of variables, the proxy host malformed and two others well formed, is read with
// different options on top. The first part checks the errors, the second the values.
TEST_F(SettingsEnvTest, OptionsOverrideTheEnvironmentAndAreCheckedTheSameWay)
{
    ::setenv("SHD_PROXY_HOST", "127.0.0.1:0", 1);
    ::setenv("SHD_TEST_SERVER", "127.0.0.1:8080", 1);
    ::setenv("SHD_REQUEST_TIMEOUT_MS", "600000", 1);
    // The option's value is the one used, so the variable's is not looked at.
    EXPECT_TRUE(shdapp::ReadSettings({{"SHD_PROXY_HOST", "127.0.0.1:80"}}).vecErrors.empty());

    // A time-out's option is read in seconds, its variable in milliseconds.
    const std::vector<std::string> vecErrors = shdapp::ReadSettings({{"SHD_PROXY_HOST", "127.0.0.1:80"},
                                                                     {"SHD_TEST_SERVER", "host:65536"},
                                                                     {"SHD_CONNECT_TIMEOUT_MS", "1.0005"}})
                                                   .vecErrors;
    // Just the two bad options are reported: the proxy host given as an option hides the malformed
    // variable, and the request time-out of 600000 milliseconds is well formed.
    ASSERT_EQ(vecErrors.size(), 2u);
    // An error names the place the value came from: here the option, where the same setting read
    // from the environment is named by its variable.
    EXPECT_THAT(vecErrors[0], HasSubstr("--test-server is \"host:65536\""));
    // 1.0005 seconds would be 1000.5 milliseconds. Such a fraction is refused rather than rounded.
    EXPECT_THAT(vecErrors[1], HasSubstr("--connect-timeout is \"1.0005\": expected a time-out in seconds"));
    // Given on the command line, an empty value is a wrong value, not an unset one.
    EXPECT_EQ(shdapp::ReadSettings({{"SHD_PROXY_HOST", "127.0.0.1:80"}, {"SHD_MEMORY_LOG", ""}}).vecErrors.size(), 1u);

    // The option wins over the variable, and the values come out parsed.
    ::setenv("SHD_MEMORY_LOG", "/tmp/from-env.txt", 1);
    // Mixes the sources on purpose: the proxy host and the request time-out come as options, the
    // test server and the memory log from variables, and the connect time-out from neither.
    const shdapp::CSettingValues values =
        shdapp::ReadSettings({{"SHD_PROXY_HOST", "gp_1:80"}, {"SHD_REQUEST_TIMEOUT_MS", "2"}}).values;
    ASSERT_TRUE(values.optProxyHost.has_value());
    EXPECT_EQ(values.optProxyHost->strHost, "gp_1");
    EXPECT_EQ(values.optProxyHost->nPort, 80);
    ASSERT_TRUE(values.optTestServer.has_value());
    EXPECT_EQ(values.optTestServer->nPort, 8080);
    EXPECT_EQ(values.strMemoryLog, "/tmp/from-env.txt");
    // A time-out that nobody gave stays without a value, so that ApplySettings can leave the port
    // layer's own default in place.
    EXPECT_FALSE(values.optConnectTimeoutMs.has_value());
    // The option's 2 seconds win over the variable's 600000 milliseconds, and both units end up as
    // milliseconds.
    EXPECT_EQ(values.optRequestTimeoutMs, std::optional<unsigned long>(2000));
    ::unsetenv("SHD_PROXY_HOST");
    // With no option the variable counts again, and its number is taken as milliseconds without
    // conversion.
    EXPECT_EQ(shdapp::ReadSettings({}).values.optRequestTimeoutMs, std::optional<unsigned long>(600000));
    EXPECT_EQ(shdapp::ReadSettings({}).values.strMemoryLog, "/tmp/from-env.txt");
    ::unsetenv("SHD_MEMORY_LOG");
    // With neither option nor variable the log has a fixed name, relative to the working
    // directory.
    EXPECT_EQ(shdapp::ReadSettings({}).values.strMemoryLog, "test.txt");
}

TEST_F(SettingsEnvTest, ApplyingHandsThePortLayerItsTimeOutsWithoutTheEnvironment)
{
    ::setenv("SHD_REQUEST_TIMEOUT_MS", "2000", 1);
    // Reads the 2000 from the variable and hands it on to the port layer. The variable is removed
    // right afterwards, so a value still seen below can only come from what was handed over.
    shdapp::ApplySettings(shdapp::ReadSettings({}).values);
    // The layer reads nothing back from the environment.
    ::unsetenv("SHD_REQUEST_TIMEOUT_MS");
    EXPECT_EQ(port::GetHttpSettings().dwRequestTimeoutMs, 2000u);
    // The time-outs that were not set are compared with a freshly made HttpSettings and not with
    // numbers, so a change of the defaults needs no change here.
    EXPECT_EQ(port::GetHttpSettings().dwConnectTimeoutMs, port::HttpSettings().dwConnectTimeoutMs);
    EXPECT_EQ(port::GetHttpSettings().dwReceiveTimeoutMs, port::HttpSettings().dwReceiveTimeoutMs);
}

// Receives the finish notice and drops it: the test that uses it waits for a request to arrive at
// a server, not for the test case to end.
class CNoCallBack : public ITestCaseCallBack {
public:
    void OnTestCaseFinished() override {}
};

// The catalogue's factory hands each test case the settings it was given, and
// nothing else tells it where to go: the downloads reach the test server and
// the room user list request the proxy server, two scripted servers here so
// that a mix-up shows.
TEST_F(SettingsEnvTest, EachTestCaseIsMadeWithTheSettingsItWasGiven)
{
    shdtest::ScriptedHttpServer testServer;
    shdtest::ScriptedHttpServer proxyServer;
    for (shdtest::ScriptedHttpServer* pServer : {&testServer, &proxyServer}) {
        // Both servers give the same good answer, so a request sent to the wrong one would still
        // succeed. The request counts are what reveals it.
        pServer->SetDefault(shdtest::Reply::Http(200, shdtest::RoomListHeaders()));
    }
    const std::string strTestAddress = "127.0.0.1:" + std::to_string(testServer.Port());
    const std::string strProxyAddress = "127.0.0.1:" + std::to_string(proxyServer.Port());
    ::setenv("SHD_TEST_SERVER", strTestAddress.c_str(), 1);
    ::setenv("SHD_MEMORY_LOG", "/tmp/from-env.txt", 1);
    // One address comes from a variable and the other from an option, so both ways into the
    // suite's settings are covered.
    const CSuiteSettings settings = shdapp::SuiteSettingsOf(
        shdapp::ReadSettings({{"SHD_PROXY_HOST", strProxyAddress}}).values);
    // Taken away before any test case is made: from here on, the settings object is the only
    // carrier of the addresses.
    for (const shdapp::CSettingInfo& info : shdapp::SettingsTable()) {
        ::unsetenv(info.pszVariable);
    }
    EXPECT_EQ(settings.strTestServer, crt::FromUtf8(strTestAddress));
    EXPECT_EQ(settings.strMemoryLog, L"/tmp/from-env.txt");
    // The proxy address is split into host and port, both as text, whereas the test server's
    // address stays one wide string with its port.
    EXPECT_EQ(settings.proxy.strHost, "127.0.0.1");
    EXPECT_EQ(settings.proxy.strPort, std::to_string(proxyServer.Port()));
    // Without a configured proxy the host is empty. The variables are already gone here, so this
    // reads the bare defaults.
    EXPECT_EQ(shdapp::SuiteSettingsOf(shdapp::ReadSettings({}).values).proxy.strHost, "");

    // Each row names the server that must receive the request and the one that must not. The
    // members are references, so the rows point to the two servers above and copy nothing.
    struct {
        const char* pszName;
        shdtest::ScriptedHttpServer& expected;
        shdtest::ScriptedHttpServer& other;
    } const cases[] = {{"download.1", testServer, proxyServer}, {"roomlist.0", proxyServer, testServer}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        const auto it = std::find_if(shdapp::Catalog().begin(), shdapp::Catalog().end(),
                                     [&](const shdapp::CCatalogEntry& e) {
                                         return std::string(e.pszName) == c.pszName;
                                     });
        // Has to stop the test when the name is missing, because the iterator is dereferenced
        // below.
        ASSERT_NE(it, shdapp::Catalog().end());
        // The servers live through both rounds, so what counts is the growth since this point and
        // not the total: the test server already has requests from the first round when it becomes
        // the other one in the second.
        const std::size_t nExpectedBefore = c.expected.RequestCount();
        const std::size_t nOtherBefore = c.other.RequestCount();
        // Declared before the test case and so destroyed after it; the test case is given a
        // pointer to this object.
        CNoCallBack callBack;
        std::unique_ptr<ITestCase> upTestCase(shdapp::CreateTestCase(*it, settings));
        upTestCase->SetCallBack(&callBack);
        upTestCase->Init();
        shdtest::CStdoutCapture capture;
        // Keeps the test case's console output out of the test's own. The check of the other
        // server comes after Stop, so that its failure would be printed and not captured.
        capture.Start();
        upTestCase->Run();
        // Run may return before the request has gone out, so the arrival is waited for. The other
        // server's count is compared after that, when there has been something to misdirect.
        EXPECT_TRUE(shdtest::PumpUntil([&] { return c.expected.RequestCount() > nExpectedBefore; }));
        capture.Stop();
        EXPECT_EQ(c.other.RequestCount(), nOtherBefore);
    }
    // The scripted servers are local objects of this test, so the workers must be done before it
    // returns and the servers go away.
    EXPECT_TRUE(port::WaitForWorkerThreads(20000));
}

// The value holds a carriage return, a clear-screen sequence and the text of a verdict. Printed
// raw, it could wipe the error from the terminal and leave what looks like a passed test case.
TEST_F(SettingsEnvTest, AValueWithControlCharactersIsQuotedOnOneVisibleLine)
{
    ::setenv("SHD_TEST_SERVER", "host\r\x1B[2Jtestcase OK", 1);
    const std::vector<std::string> vecErrors = shdapp::ReadSettings({}).vecErrors;
    ASSERT_EQ(vecErrors.size(), 1u);
    EXPECT_THAT(vecErrors[0], HasSubstr("\"host\\x0D\\x1B[2Jtestcase OK\""));
    EXPECT_EQ(vecErrors[0].find_first_of("\r\n\x1B"), std::string::npos);
}

class RunReportTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps GoogleTest from running the test body. With an empty path the
    // files would otherwise land in the working directory, since "" / "report.xml" is just
    // "report.xml".
    void SetUp() override { ASSERT_FALSE(m_tmp.Path().empty()); }

    // Must stay ahead of m_dir: members are initialised in the order of their declaration, and
    // m_dir refers to the path inside this object.
    shdtest::CTempDir m_tmp{"shd-report"};
    const std::filesystem::path& m_dir = m_tmp.Path();
};

TEST_F(RunReportTest, ServerTextStaysValidXmlAndJunitparserReadsTheCounts)
{
    const std::vector<shdapp::CCatalogEntry>& catalog = shdapp::Catalog();
    // download.0, roomlist.0, download.2 and download.3: the last never ran.
    const shdapp::CRunPlan plan({catalog[0], catalog[6], catalog[2], catalog[3]}, 1);
    // Three records for four planned runs. WriteJUnitReport compares the two and has to account
    // for the fourth itself.
    std::vector<shdapp::CTestCaseRecord> vecRecords(3);
    vecRecords[0].strSuite = "download";
    vecRecords[0].strName = "download.0";
    vecRecords[0].dSeconds = 1.5;
    vecRecords[0].eOutcome = shdapp::EOutcome::Passed;
    // Gathers what can break a report: "]]>", which ends a CDATA section, markup characters,
    // control characters that XML 1.0 does not allow, and a carriage return. The Chinese name, the
    // tab and the newlines are valid and must come through unchanged.
    vecRecords[0].strConsole.Append("value:a]]>b<c>&\"d\x1B[2J\x07\x7F\u0085\r\nvalue:小明\ttab\n\x0C\ntestcase OK\n");

    // The outcome is left as it is made, and the report is expected to show a failure: a record
    // that nobody judged does not count as passed.
    vecRecords[1].strSuite = "roomlist";
    vecRecords[1].strName = "roomlist.0";
    vecRecords[1].strErr.Append(
        "[Error] HttpSendRequestW failed: 12029\nreason: no \"a&b\" header\n[x]]>] \x01\x1F]]>\n");
    vecRecords[1].strConsole.Append("m_dwRoomUserCount:0\ntestcase Failed\n");
    vecRecords[1].strReason = "no \"a&b\" header";

    vecRecords[2].strSuite = "download";
    vecRecords[2].strName = "download.2";
    // An interrupted test case is reported as a failure of the type "interrupted", with the
    // signal's name in its message.
    vecRecords[2].eOutcome = shdapp::EOutcome::Interrupted;
    vecRecords[2].strSignal = "SIGTERM";

    const std::filesystem::path path = m_dir / "report.xml";
    std::string strError;
    ASSERT_TRUE(shdapp::WriteJUnitReport(path.string(), vecRecords, plan, strError)) << strError;

    // A strict parser takes it, and the text comes back escaped, not lost.
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(path.c_str())) << shdtest::ReadWholeFile(path);
    const std::string strFile = shdtest::ReadWholeFile(path);
    // The length is given with the set of characters looked for: seven, none of which may appear
    // raw in the file. The carriage return is among them because an XML parser turns it into a
    // newline when reading, so the reader would never see that it had been there.
    EXPECT_EQ(strFile.find_first_of(std::string("\x01\x07\x0C\x1B\x1F\x7F\r", 7)), std::string::npos);
    EXPECT_EQ(doc.child("testsuites").attribute("skipped").as_int(), 1);
    EXPECT_FALSE(doc.select_node("//testcase[@name='download.3']/skipped").node().empty()) << strFile;
    // Only the records and what they said; nothing else lands beside the report.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir), std::filesystem::directory_iterator()), 1);

    // Loads the same file a second time with another reader, so that the layout is also tested
    // against a library that people use to read such reports.
    const std::string strLoaded = shdtest::LoadWithJunitparser(path);
    // The total counts 4 test cases, the one that never ran included, and 2 failures, the failed
    // roomlist.0 and the interrupted download.2. The cases are grouped by suite and not in the
    // order they ran: roomlist.0 ran second and comes last. The doubled backslashes belong to this
    // C++ literal and to the quoting of the printed text.
    const std::string strExpected =
        "total 4 2 0\n"
        "suite download 3 1 3\n"
        "case download.0 []\n"
        "out \"value:a]]>b<c>&\\\"d\\\\x1B[2J\\\\x07\\\\x7F\\\\x85\\\\x0D\\nvalue:\\u5c0f\\u660e\\ttab\\n\\\\x0C\\n"
        "testcase OK\\n\"\n"
        "case download.2 [[\"interrupted by SIGTERM\", \"interrupted\", null]]\n"
        "out null\n"
        "case download.3 []\n"
        "out null\n"
        "suite roomlist 1 1 1\n"
        "case roomlist.0 [[\"no \\\"a&b\\\" header\", \"failure\", \"[Error] HttpSendRequestW failed: 12029\\nreason: "
        "no "
        "\\\"a&b\\\" header\\n[x]]>] \\\\x01\\\\x1F]]>\\n\"]]\n"
        "out \"m_dwRoomUserCount:0\\ntestcase Failed\\n\"\n";
    EXPECT_EQ(strLoaded, strExpected);
}

TEST_F(RunReportTest, AnUnwritablePathIsReportedAndTheOldReportStays)
{
    const shdapp::CRunPlan plan({shdapp::Catalog()[0]}, 1);
    std::string strError;
    // The missing folder is not created; the write fails and strError says why.
    EXPECT_FALSE(shdapp::WriteJUnitReport((m_dir / "missing" / "report.xml").string(), {}, plan, strError));
    EXPECT_NE(strError, "");

    // Written beside and renamed over: the old file is whole until the new one is.
    const std::filesystem::path path = m_dir / "report.xml";
    std::FILE* pFile = std::fopen(path.c_str(), "w");
    std::fputs("old", pFile);
    std::fclose(pFile);
    // strError still holds the text of the failed write above, so success is judged by the return
    // value alone. With no records, the one planned test case is written as skipped, which the
    // next line looks for.
    ASSERT_TRUE(shdapp::WriteJUnitReport(path.string(), {}, plan, strError)) << strError;
    EXPECT_THAT(shdtest::ReadWholeFile(path), HasSubstr("<skipped/>"));
}

// Opening a FIFO for writing would block until a reader came, so the check has to judge a path by
// its type. An empty result means that the path can be used; otherwise it is the reason to show.
TEST_F(RunReportTest, APathThatCannotTakeAReportIsRefusedWithoutOpeningIt)
{
    const std::filesystem::path fifo = m_dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(port::CheckReplaceable(fifo.string()), "not a regular file");
    EXPECT_EQ(port::CheckReplaceable(m_dir.string()), "not a regular file");
    // A device is refused although one can write to it: the report is put in place by a rename,
    // which would replace the device's entry with an ordinary file.
    EXPECT_EQ(port::CheckReplaceable("/dev/null"), "not a regular file");
    EXPECT_NE(port::CheckReplaceable((m_dir / "missing" / "r.xml").string()), "");
    EXPECT_EQ(port::CheckReplaceable(""), "an empty path");
    EXPECT_EQ(port::CheckReplaceable((m_dir / "new.xml").string()), "");
    // The check leaves nothing behind: only the FIFO is there.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir), std::filesystem::directory_iterator()), 1);
}

// A run of a million repetitions cut short stays a report that a reader can
// load: what never ran is one entry per test case, with its number.
TEST_F(RunReportTest, RepetitionsThatNeverRanAreOneEntryPerTestCaseWithTheirNumber)
{
    const std::vector<shdapp::CCatalogEntry>& catalog = shdapp::Catalog();
    // Two entries repeated 3000 times make 6000 planned runs. They take turns within a repetition,
    // so index 0 is download.0 #1, index 1 is roomlist.0 #1 and index 2 is download.0 #2.
    const shdapp::CRunPlan plan({catalog[0], catalog[6]}, 3000);
    // download.0 #1, roomlist.0 #1, download.0 #2 ran.
    std::vector<shdapp::CTestCaseRecord> vecRecords(3);
    for (std::size_t i = 0; i < vecRecords.size(); ++i) {
        vecRecords[i].strSuite = plan.EntryAt(i).pszSuite;
        vecRecords[i].strName = plan.NameAt(i);
        vecRecords[i].eOutcome = shdapp::EOutcome::Passed;
    }
    const std::filesystem::path path = m_dir / "report.xml";
    std::string strError;
    ASSERT_TRUE(shdapp::WriteJUnitReport(path.string(), vecRecords, plan, strError)) << strError;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(path.c_str()));
    const pugi::xml_node suites = doc.child("testsuites");
    // Three records that ran and one summary entry for each of the two test cases make 5, not
    // 6000.
    EXPECT_EQ(suites.attribute("tests").as_int(), 5);
    EXPECT_EQ(suites.attribute("skipped").as_int(), 2);
    std::vector<std::string> vecSkipped;
    for (const pugi::xpath_node& node : doc.select_nodes("//testcase[skipped]")) {
        vecSkipped.push_back(std::string(node.node().attribute("name").value()) + ": " +
                             node.node().child("skipped").attribute("message").value());
    }
    // download.0 ran twice, so 3000 - 2 = 2,998 are left; roomlist.0 ran once, which leaves 2,999.
    // The summary entries bear the plain name, without a repetition number.
    EXPECT_EQ(vecSkipped, (std::vector<std::string>{"download.0: 2,998 repetitions not run",
                                                    "roomlist.0: 2,999 repetitions not run"}));

    // One repetition left: said in the singular.
    const shdapp::CRunPlan twice({catalog[0]}, 2);
    ASSERT_TRUE(shdapp::WriteJUnitReport(path.string(), {vecRecords[0]}, twice, strError)) << strError;
    EXPECT_THAT(shdtest::ReadWholeFile(path), HasSubstr("<skipped message=\"1 repetition not run\"/>"));
}

TEST_F(RunReportTest, ARecordKeepsItsCapWithWholeCharactersAndTheReportMarksTheCut)
{
    shdapp::CCappedText text(10);
    // Eight of the ten bytes are used now. Append returns true as long as everything given to it
    // was kept.
    EXPECT_TRUE(text.Append("abcdefgh"));
    // "小" is three bytes: it does not fit whole, so none of it is kept.
    EXPECT_FALSE(text.Append("小x"));
    EXPECT_EQ(text.Text(), "abcdefgh");
    EXPECT_TRUE(text.Cut());
    // One more byte would still fit, but after the first cut nothing is taken any more. The text
    // kept is thus an unbroken beginning of the output, never one with a gap in the middle.
    EXPECT_FALSE(text.Append("y"));
    EXPECT_EQ(text.Text(), "abcdefgh");

    const shdapp::CRunPlan plan({shdapp::Catalog()[0]}, 1);
    std::vector<shdapp::CTestCaseRecord> vecRecords(1);
    vecRecords[0].strSuite = "download";
    vecRecords[0].strName = "download.0";
    // A single text that is 100 bytes too long is kept up to the cap and not dropped as a whole.
    EXPECT_FALSE(vecRecords[0].strConsole.Append(std::string(shdapp::kRecordTextCap + 100, 'x')));
    const std::filesystem::path path = m_dir / "report.xml";
    std::string strError;
    ASSERT_TRUE(shdapp::WriteJUnitReport(path.string(), vecRecords, plan, strError)) << strError;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(path.c_str()));
    const std::string strOut = doc.select_node("//system-out").node().text().get();
    // The note about the cut is added when the report is written and comes on top of the cap, so
    // it takes no room from the recorded output.
    EXPECT_EQ(strOut,
              std::string(shdapp::kRecordTextCap, 'x') +
                  "\n[shd-harness: cut here: a test case's record keeps at most 65,536 bytes of each output]\n");
}

// What the program writes is checked before the run: never another file than
// the one asked for, never two options on one file, never a wait on a FIFO.
TEST_F(RunReportTest, OutputPathsThatWouldLoseOrMisplaceAFileAreRefusedAtStart)
{
    namespace fs = std::filesystem;
    ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    // Both links point to files that do not exist yet, and their targets are relative to the
    // link's own folder. The check must follow them all the same, because a clash would show
    // itself only once the run had created the files.
    fs::create_symlink("test.txt", m_dir / "to-log.xml");
    fs::create_symlink("p.svg", m_dir / "to-picture.xml");
    const std::string strLog = (m_dir / "test.txt").string();
    struct Case {
        std::string strReport;
        std::string strPlot;
        std::string strMemoryLog;
        std::string strExpected;  // "" for none
    };
    // When two options meet on one file, the message quotes the path of one and says what the
    // other uses it for. /dev/null is fine as the memory log, though CheckReplaceable refuses it
    // for a file that is replaced by renaming. A path that is not UTF-8 is refused for the log,
    // with the bad byte spelt out.
    for (const Case& c : std::vector<Case>{
             {(m_dir / "r.xml").string(), (m_dir / "p.svg").string(), strLog, ""},
             {(m_dir / "to-log.xml").string(), "", strLog,
              "--report \"" + (m_dir / "to-log.xml").string() + "\" is the memory sub-test's log file"},
             {(m_dir / "to-picture.xml").string(), (m_dir / "p.svg").string(), strLog,
              "--plot \"" + (m_dir / "p.svg").string() + "\" is the report (--report)"},
             {"", (m_dir / "to-log.xml").string(), strLog, "is the memory sub-test's log file"},
             {"", "", (m_dir / "fifo").string(), "a FIFO, which would hold the run until a reader came"},
             {"", "", "/dev/null", ""},
             {"", "", (m_dir / "log-\xFF.txt").string(), "log-\\xFF.txt\" is not UTF-8 text"},
         }) {
        shdapp::CRunOptions options;
        options.strReport = c.strReport;
        options.strPlot = c.strPlot;
        shdapp::CSettingValues values;
        values.strMemoryLog = c.strMemoryLog;
        const std::string strError = shdapp::OutputPathsError(options, values, "/usr/bin/gnuplot");
        const std::string strCase = c.strReport + " " + c.strPlot + " " + c.strMemoryLog;
        // An empty expected text must be compared exactly: every string contains the empty one, so
        // HasSubstr would pass on any error.
        if (c.strExpected.empty()) {
            EXPECT_EQ(strError, "") << strCase;
        } else {
            EXPECT_THAT(strError, HasSubstr(c.strExpected)) << strCase;
        }
    }
    // Nothing was made: the links still dangle.
    EXPECT_FALSE(fs::exists(m_dir / "test.txt"));
    EXPECT_FALSE(fs::exists(m_dir / "p.svg"));
}

TEST(StartChecksTest, ArgumentsComeAsTheBytesTheUserGave)
{
    // The entry hands the byte 0xFF of "report-\xFF.xml" over as U+DCFF.
    const wchar_t* const argv[] = {L"shd-harness", L"--report", L"報告-\xDCFF.xml", L"--filter", L"download.*"};
    EXPECT_EQ(shdapp::ArgumentsAsBytes(5, argv),
              (std::vector<std::string>{"--report", "報告-\xFF.xml", "--filter", "download.*"}));
    // For display only: readable characters stay, while the invalid byte and the escape character
    // are spelt out. The bytes used to open a file are the ones checked above.
    EXPECT_EQ(shdapp::ShownPath("報告-\xFF\x1B.xml"), "報告-\\xFF\\x1B.xml");
}

// The monitor keeps what a test case said on standard error, where a verdict
// gives its reason, beside its message boxes.
class RunMonitorTest : public RunReportTest {
protected:
    // The base class makes sure of the folder first. The echo setting belongs to the whole
    // process, which is why TearDown turns it on again for the tests that follow.
    void SetUp() override
    {
        RunReportTest::SetUp();
        port::SetMessageBoxEcho(false);
    }
    void TearDown() override { port::SetMessageBoxEcho(true); }
};

TEST_F(RunMonitorTest, WhatATestCaseSaysOnStandardErrorIsItsFailuresTextOrItsErrorOutput)
{
    const shdapp::CRunPlan plan({shdapp::Catalog()[0], shdapp::Catalog()[1], shdapp::Catalog()[2]}, 1);
    const std::filesystem::path report = m_dir / "report.xml";
    {
        // Lives in a block of its own, so that the monitor is gone before the report is read.
        shdapp::CRunMonitor monitor(600, report.string(), plan);
        monitor.Begin("download", "download.0");
        crt::fwprintf(stderr, L"reason: no %s header\n", L"X-A");
        // A box without a caption counts as an error, as on Windows, hence the "[Error]" in front
        // of the text in the report. It follows the line printed before it, so both sources are
        // recorded in the order they spoke.
        MessageBoxW(nullptr, L"HttpSendRequestW failed: 12029", nullptr, MB_OK);
        // The order for each test case is Begin, its output, Judged and then End. Output belongs
        // to the test case that is open at that moment.
        monitor.Judged(false);
        monitor.End();
        monitor.Begin("download", "download.1");
        crt::fwprintf(stderr, L"a note <&>\n");
        monitor.Judged(true);
        monitor.End();
        // Said between test cases: nobody's.
        crt::fwprintf(stderr, L"between\n");
        // The report can be written here, so Finish hands the verdict back unchanged.
        EXPECT_EQ(monitor.Finish(shdapp::kExitFailed), shdapp::kExitFailed);
    }
    const std::string strLoaded = shdtest::LoadWithJunitparser(report);
    // No reason was given through PrintVerdictReason, so the failure's message is the general
    // "testcase Failed". The line that begins with "reason:" was printed directly and appears just
    // in the text below it.
    EXPECT_THAT(strLoaded, HasSubstr("case download.0 [[\"testcase Failed\", \"failure\", \"reason: no X-A header\\n"
                                     "[Error] HttpSendRequestW failed: 12029\\n\"]]\n"));
    // Three planned test cases count, although download.2 was never begun.
    EXPECT_THAT(strLoaded, HasSubstr("total 3 1 0\n"));
    const std::string strFile = shdtest::ReadWholeFile(report);
    // A passed test case has no failure element to hold its standard error, so the text goes into
    // system-err, with the markup characters escaped.
    EXPECT_THAT(strFile, HasSubstr("<system-err>a note &lt;&amp;&gt;\n</system-err>"));
    EXPECT_THAT(strFile, Not(HasSubstr("between")));
}

// A verdict's reason names its test case in its line, its first reason is the
// report's failure message, and the end of the run lists the Failed ones,
// the first hundred by name and then how many more, right before the summary.
TEST_F(RunMonitorTest, ReasonsNameTheirTestCaseAndTheFailedAreListedBeforeTheSummary)
{
    // One more than the hundred that are listed by name, so that the closing "and 1 more" line is
    // needed. The plan has 102 repetitions, because the first one passes.
    const std::size_t nFailed = 101;
    const shdapp::CRunPlan plan({shdapp::Catalog()[0]}, static_cast<unsigned>(nFailed + 1));
    const std::filesystem::path report = m_dir / "report.xml";
    // Started before the monitor exists and read after it is gone, so that the list and the
    // summary from Finish are included.
    testing::internal::CaptureStderr();
    {
        shdapp::CRunMonitor monitor(600, report.string(), plan);
        monitor.Begin("download", "download.0 #1");
        monitor.Judged(true);
        monitor.End();
        for (std::size_t n = 2; n <= nFailed + 1; ++n) {
            monitor.Begin("download", "download.0 #" + std::to_string(n));
            // The number is added at run time and not written into the literal, where a digit
            // after \x1B would be read as part of the escape.
            PrintVerdictReason(L"answer \x1B" + std::to_wstring(n));
            PrintVerdictReason(L"a later reason");
            monitor.Judged(false);
            monitor.End();
        }
        monitor.Finish(shdapp::kExitFailed);
    }
    const std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_THAT(strErr, HasSubstr("reason: download.0 #2: answer \\x1B2\nreason: download.0 #2: a later reason\n"));
    std::string strList = "shd-harness: Failed test cases:\n";
    // Numbers 2 to 101 are the first hundred failures; #102 is the one left over. Each line gives
    // the first reason alone, and the escape character is shown spelt out.
    for (std::size_t n = 2; n <= 101; ++n) {
        strList += "  download.0 #" + std::to_string(n) + ": answer \\x1B" + std::to_string(n) + "\n";
    }
    // The list and the summary are searched for as one string, so nothing may be printed between
    // them. The text stops after the counts because what follows is not fixed by the test.
    strList += "  and 1 more\nshd-harness: 102 test cases run: 1 OK, 101 Failed, 0 skipped, ";
    EXPECT_THAT(strErr, HasSubstr(strList));

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(report.c_str()));
    // The last failure is missing from the list on the terminal but has its full entry in the
    // report, and the message there carries neither the "reason:" label nor the test case's name.
    EXPECT_EQ(std::string(
                  doc.select_node("//testcase[@name='download.0 #102']/failure").node().attribute("message").value()),
              "answer \\x1B102");
}

TEST_F(RunMonitorTest, AReportThatCannotBeWrittenNeverTurnsTheStatusToPassed)
{
    const shdapp::CRunPlan plan({shdapp::Catalog()[0]}, 1);
    const std::string strReport = (m_dir / "missing" / "report.xml").string();
    // A passed run without the report that was asked for becomes "cannot run", while a failed run
    // stays failed, so the more telling status is not hidden.
    for (const auto& [nVerdict, nExpected] :
         std::vector<std::pair<int, int>>{{shdapp::kExitPassed, shdapp::kExitCannotRun},
                                          {shdapp::kExitFailed, shdapp::kExitFailed}}) {
        shdapp::CRunMonitor monitor(600, strReport, plan);
        EXPECT_EQ(monitor.Finish(nVerdict), nExpected) << nVerdict;
    }
}

// Each repetition redraws the same picture file: only the test case that drew
// it last may name it as its attachment, or the report would show an earlier
// run the picture of a later one.
TEST_F(RunMonitorTest, OnlyTheLastDrawingOfAPictureNamesItInTheReport)
{
    // Index 4 is download.4, run three times under the names #1 to #3.
    const shdapp::CRunPlan plan({shdapp::Catalog()[4]}, 3);
    const std::filesystem::path report = m_dir / "report.xml";
    {
        shdapp::CRunMonitor monitor(600, report.string(), plan);
        for (const char* pszName : {"download.4 #1", "download.4 #2", "download.4 #3"}) {
            monitor.Begin("download", pszName);
            // The first two repetitions name the same picture and the third passes an empty path,
            // which means that it drew none. The attachment thus belongs to #2, neither to the
            // first that drew it nor to the last that ran.
            monitor.AddFigures({{"time_max_ms", "1"}}, std::string(pszName) == "download.4 #3" ? "" : "/tmp/m.svg");
            monitor.Judged(true);
            monitor.End();
        }
        EXPECT_EQ(monitor.Finish(shdapp::kExitPassed), shdapp::kExitPassed);
    }
    const std::string strFile = shdtest::ReadWholeFile(report);
    const std::size_t nFirst = strFile.find("[[ATTACHMENT|/tmp/m.svg]]");
    // Must hold before the next search, which starts one place after this position.
    ASSERT_NE(nFirst, std::string::npos);
    EXPECT_EQ(strFile.find("[[ATTACHMENT|", nFirst + 1), std::string::npos);
    // The one that names it is the second: the third drew nothing.
    EXPECT_LT(strFile.find("download.4 #2"), nFirst);
    // The file lists the repetitions in order, so the marker's place between the names #2 and #3
    // shows that it belongs to #2.
    EXPECT_GT(strFile.find("download.4 #3"), nFirst);
}

}  // namespace
