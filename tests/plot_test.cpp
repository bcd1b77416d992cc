// The memory sub-test's figures: their summary, the picture that gnuplot
// draws of them, and how the report carries both.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <pugixml.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "JunitparserView.h"
#include "MemoryPlot.h"
#include "RunPlan.h"
#include "RunReport.h"
#include "TestCatalog.h"
#include "TestSupport.h"
#include "port/unique_fd.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

namespace {

// n downloads of each time, in that order.
std::vector<DWORD> Times(const std::vector<std::pair<DWORD, std::size_t>>& vecRuns)
{
    std::vector<DWORD> vecTime;
    for (const auto& [dwTime, nCount] : vecRuns) {
        vecTime.insert(vecTime.end(), nCount, dwTime);
    }
    return vecTime;
}

void WriteExecutable(const std::filesystem::path& path, const std::string& strText)
{
    std::FILE* pFile = std::fopen(path.c_str(), "w");
    ASSERT_NE(pFile, nullptr);
    std::fputs(strText.c_str(), pFile);
    std::fclose(pFile);
    ::chmod(path.c_str(), 0755);
}

// Every text of the picture, in document order.
std::vector<std::string> Texts(const pugi::xml_node& node)
{
    std::vector<std::string> vecTexts;
    for (const pugi::xpath_node& text : node.select_nodes(".//text")) {
        vecTexts.push_back(text.node().child_value());
    }
    return vecTexts;
}

TEST(TimeSummaryTest, PercentilesAreNearestRankAndAlwaysAMeasuredTime)
{
    struct {
        std::vector<DWORD> vecTime;
        DWORD dwMedian, dwP90, dwP99, dwMax;
    } const cases[] = {
        {{}, 0, 0, 0, 0},
        {{7}, 7, 7, 7, 7},
        // Ranks ceil(p/100 * 2): 1, 2, 2.
        {{9, 3}, 3, 9, 9, 9},
        // 1..100 given backwards: rank k holds k.
        {[] {
             std::vector<DWORD> v;
             for (DWORD i = 100; i > 0; --i) {
                 v.push_back(i);
             }
             return v;
         }(),
         50, 90, 99, 100},
        // 1000 downloads: rank 500, 900 and 990 fall on the last of a run.
        {Times({{1, 500}, {2, 400}, {5, 90}, {40, 9}, {300, 1}}), 1, 2, 5, 300},
        // One more fast download: rank 990 is the first of the next run.
        {Times({{1, 501}, {2, 400}, {5, 88}, {40, 10}, {300, 1}}), 1, 2, 40, 300},
    };
    for (const auto& c : cases) {
        const shdapp::CTimeSummary summary = shdapp::SummarizeTimes(c.vecTime);
        const std::string strCase = "with " + std::to_string(c.vecTime.size()) + " times";
        EXPECT_EQ(summary.dwMedian, c.dwMedian) << strCase;
        EXPECT_EQ(summary.dwP90, c.dwP90) << strCase;
        EXPECT_EQ(summary.dwP99, c.dwP99) << strCase;
        EXPECT_EQ(summary.dwMax, c.dwMax) << strCase;
    }
}

class MemoryPlotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.empty());
        const char* pszPath = std::getenv("PATH");
        m_strGnuplot = shdapp::FindGnuplot(pszPath != nullptr ? pszPath : "");
        ASSERT_NE(m_strGnuplot, "") << "gnuplot is not on PATH: install the Debian package gnuplot-nox";
    }

    // 200 downloads: rank 100 is 1 ms, 180 is 2 ms, 198 is 30 ms; the
    // slowest took 120 ms, the one above the 99th percentile.
    CMemoryFigures Figures() const
    {
        CMemoryFigures figures;
        figures.vecTime = Times({{1, 100}, {2, 40}, {1, 50}, {30, 9}, {120, 1}});
        figures.dwMemoryStart = 10 * 1048576;
        figures.dwMemoryEnd = 25 * 1048576 / 2;
        return figures;
    }

    shdtest::CTempDir m_tmp{"shd-plot"};
    const std::filesystem::path& m_dir = m_tmp.Path();
    std::string m_strGnuplot;
};

TEST_F(MemoryPlotTest, ThePictureShowsEveryDownloadTheirSpreadAndTheWorkingSet)
{
    const std::filesystem::path path = m_dir / "memory.svg";
    std::string strError;
    ASSERT_TRUE(shdapp::RenderMemoryPlot(m_strGnuplot, path.string(), Figures(),
                                         "run of today, test server it's \"a\" <b> & \x1B[2J", strError))
        << strError;

    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_file(path.c_str());
    ASSERT_TRUE(parsed) << parsed.description();
    const pugi::xml_node svg = doc.child("svg");
    ASSERT_FALSE(svg.empty());

    // The title came through gnuplot's quoting whole, its escape made visible.
    const std::vector<std::string> vecTexts = Texts(svg);
    EXPECT_THAT(vecTexts, ::testing::Contains("run of today, test server it's \"a\" <b> & \\x1B[2J"));
    // The three panels' axes and the series' keys: the slowest download above
    // the cut, the cumulative share on a log axis, the working set's growth.
    for (const char* pszText :
         {"download", "time (ms)", "time (ms), log scale", "downloads (%)", "MiB", "before", "after", "download time",
          "1 slower than the 99th pct, up to 120 ms", "median 1 ms", "90th pct 2 ms", "99th pct 30 ms",
          "downloads done within the time", "10.00 MiB", "12.50 MiB", "Working set grew by 2.50 MiB (25.0 %)",
          "Share of downloads done within a time (max 120 ms)"}) {
        EXPECT_THAT(vecTexts, ::testing::Contains(pszText));
    }

    // Every download is one point, besides each series' key sample: those up
    // to the 99th percentile in the first series, the slower one marked in
    // the second.
    const pugi::xml_node times = svg.select_node("//g[@id='gnuplot_plot_1a']").node();
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(times.select_nodes(".//use").size(), 1u + 199u);
    const pugi::xml_node slow = svg.select_node("//g[@id='gnuplot_plot_2a']").node();
    ASSERT_FALSE(slow.empty());
    EXPECT_EQ(slow.select_nodes(".//use").size(), 1u + 1u);
    // The lines of the percentiles are drawn after the dots, so over them.
    EXPECT_FALSE(svg.select_node("//g[@id='gnuplot_plot_3a']").node().empty());
    // The spread: one line of steps, its key's sample drawn with it.
    const pugi::xml_node spread = svg.select_node("//g[@id='gnuplot_plot_1b']").node();
    ASSERT_FALSE(spread.empty());
    EXPECT_EQ(spread.select_nodes(".//path").size(), 1u);
    // Nothing but the picture is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir), std::filesystem::directory_iterator()), 1);
}

// The picture's format follows its name; gnuplot-nox's cairo PNG terminal
// draws the PNG.
TEST_F(MemoryPlotTest, ThePicturesNameGivesItsFormat)
{
    struct Case {
        const char* pszName;
        std::optional<shdapp::EPlotFormat> optFormat;
    };
    for (const Case& c : std::vector<Case>{{"m.svg", shdapp::EPlotFormat::Svg},
                                           {"M.SVG", shdapp::EPlotFormat::Svg},
                                           {"dir.png/m.png", shdapp::EPlotFormat::Png},
                                           {"m.Png", shdapp::EPlotFormat::Png},
                                           {"m.pdf", std::nullopt},
                                           {"m.svg.gz", std::nullopt},
                                           {"svg", std::nullopt},
                                           {"dir.svg/m", std::nullopt},
                                           {"dir.svg\\m", std::nullopt},
                                           {"", std::nullopt}}) {
        EXPECT_EQ(shdapp::PlotFormatOf(c.pszName), c.optFormat) << c.pszName;
    }

    std::string strError;
    const std::filesystem::path png = m_dir / "memory.png";
    ASSERT_TRUE(shdapp::RenderMemoryPlot(m_strGnuplot, png.string(), Figures(), "title", strError)) << strError;
    EXPECT_EQ(shdtest::ReadWholeFile(png).substr(0, 8), "\x89PNG\r\n\x1A\n");
    const std::filesystem::path other = m_dir / "memory.pdf";
    EXPECT_FALSE(shdapp::RenderMemoryPlot(m_strGnuplot, other.string(), Figures(), "title", strError));
    EXPECT_EQ(strError, "the picture's name must end in .svg or .png");
    EXPECT_FALSE(std::filesystem::exists(other));
}

TEST_F(MemoryPlotTest, AFailedDrawingGivesGnuplotsReasonAndLeavesTheOldPicture)
{
    const std::filesystem::path path = m_dir / "memory.svg";
    std::FILE* pFile = std::fopen(path.c_str(), "w");
    std::fputs("old", pFile);
    std::fclose(pFile);

    const std::filesystem::path bad = m_dir / "bad-gnuplot";
    WriteExecutable(bad,
                    "#!/bin/sh\ncat >/dev/null\necho '<svg half' \necho 'line 12: unexpected thing' >&2\nexit 3\n");
    struct {
        std::string strGnuplot;
        CMemoryFigures figures;
        std::string strError;
    } const cases[] = {
        {bad.string(), Figures(), "gnuplot ended with status 3: line 12: unexpected thing"},
        {(m_dir / "missing").string(), Figures(), "cannot start " + (m_dir / "missing").string()},
        {m_strGnuplot, CMemoryFigures{}, "no download times to draw"},
    };
    for (const auto& c : cases) {
        std::string strError;
        EXPECT_FALSE(shdapp::RenderMemoryPlot(c.strGnuplot, path.string(), c.figures, "title", strError));
        EXPECT_THAT(strError, HasSubstr(c.strError));
        EXPECT_EQ(shdtest::ReadWholeFile(path), "old");
    }
    // No half-written picture is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir), std::filesystem::directory_iterator()), 2);
}

// The pids a fake gnuplot wrote, one a line.
std::vector<pid_t> Pids(const std::filesystem::path& path)
{
    std::vector<pid_t> vecPids;
    std::istringstream in(shdtest::ReadWholeFile(path));
    for (long lPid = 0; in >> lPid;) {
        vecPids.push_back(static_cast<pid_t>(lPid));
    }
    return vecPids;
}

// A gnuplot that does not finish, or that leaves something running, is
// ended with everything it started; the verdict on the picture is gnuplot's
// own where it finished, and the old picture stays where it did not.
TEST_F(MemoryPlotTest, WhatGnuplotStartedDoesNotOutliveTheDrawing)
{
    const std::filesystem::path path = m_dir / "memory.svg";
    const std::filesystem::path pids = m_dir / "pids";
    const std::string strPids = "'" + pids.string() + "'";
    struct {
        const char* pszCase;
        std::string strScript;
        std::chrono::milliseconds limit;
        std::string strError;  // empty: drawn
    } const cases[] = {
        {"hangs without reading its script", "echo $$ >" + strPids + "\nexec sleep 1000\n", std::chrono::seconds(1),
         "gnuplot did not finish within 1 s: it was ended with what it had started"},
        {"hangs with a child of its own",
         "cat >/dev/null\nsleep 1000 &\necho $! >" + strPids + "\necho $$ >>" + strPids + "\necho working >&2\nwait\n",
         std::chrono::milliseconds(1500),
         "gnuplot did not finish within 1500 ms: it was ended with what it had started; it said: working"},
        // Ended at once, though the child holds standard error open: a drawing
        // held to the limit would fail.
        {"leaves a child holding standard error",
         "cat >/dev/null\nprintf '<svg/>'\nsleep 1000 &\necho $! >" + strPids + "\nexit 0\n", std::chrono::seconds(60),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        std::filesystem::remove(pids);
        {
            std::FILE* pFile = std::fopen(path.c_str(), "w");
            std::fputs("old", pFile);
            std::fclose(pFile);
        }
        const std::filesystem::path fake = m_dir / "gnuplot";
        WriteExecutable(fake, "#!/bin/sh\n" + c.strScript);
        std::string strError;
        const bool bDrawn = shdapp::RenderMemoryPlot(fake.string(), path.string(), Figures(), "title", strError,
                                                     nullptr, c.limit);
        EXPECT_EQ(bDrawn, c.strError.empty()) << strError;
        EXPECT_EQ(strError, c.strError);
        EXPECT_EQ(shdtest::ReadWholeFile(path), c.strError.empty() ? "<svg/>" : "old");
        const std::vector<pid_t> vecPids = Pids(pids);
        EXPECT_FALSE(vecPids.empty());
        for (const pid_t pid : vecPids) {
            EXPECT_TRUE(shdtest::ProcessEnds(pid)) << "process " << pid << " outlived the drawing";
        }
    }
}

// gnuplot's standard error is read while it draws, however much it says, and
// the reason quoted from it is one escaped line of bounded length.
TEST_F(MemoryPlotTest, GnuplotsStandardErrorIsBoundedAndEscaped)
{
    const std::filesystem::path path = m_dir / "memory.svg";
    struct {
        const char* pszCase;
        std::string strScript;
        std::string strError;
    } const cases[] = {
        // More than any pipe holds: a drawing that read it only at the end
        // would never see gnuplot finish.
        {"20 MiB after its reason", "cat >/dev/null\necho 'line 3: bad' >&2\nhead -c 20971520 /dev/zero >&2\nexit 2\n",
         "gnuplot ended with status 2: line 3: bad"},
        {"a reason with escapes",
         "cat >/dev/null\nprintf '\\033[2J\\033]0;owned\\007line one\\nline two\\n' >&2\nexit 1\n",
         "gnuplot ended with status 1: \\x1B[2J\\x1B]0;owned\\x07line one"},
        {"a reason of a megabyte", "cat >/dev/null\nhead -c 1048576 /dev/zero | tr '\\0' x >&2\nexit 1\n",
         "gnuplot ended with status 1: " + std::string(300, 'x') + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        const std::filesystem::path fake = m_dir / "gnuplot";
        WriteExecutable(fake, "#!/bin/sh\n" + c.strScript);
        std::string strError;
        EXPECT_FALSE(shdapp::RenderMemoryPlot(fake.string(), path.string(), Figures(), "title", strError));
        EXPECT_EQ(strError, c.strError);
    }
}

// The run monitor stops a drawing when a signal or a time-out ends the run:
// gnuplot is ended at once and no picture is put in place; a drawing that
// would start after the stop does not start.
TEST_F(MemoryPlotTest, AStoppedDrawingEndsGnuplotAndDrawsNothing)
{
    const std::filesystem::path path = m_dir / "memory.svg";
    const std::filesystem::path fifo = m_dir / "started";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::filesystem::path fake = m_dir / "gnuplot";
    WriteExecutable(fake, "#!/bin/sh\ncat >/dev/null\nprintf '<svg/>'\necho $$ >'" + fifo.string() + "'\nsleep 1000\n");

    shdapp::CDrawingStop stop;
    pid_t pidGnuplot = -1;
    std::thread stopper([&] {
        // Held for reading and writing, so that opening waits for no writer:
        // a gnuplot that never says it is drawing still lets the test end.
        const port::CUniqueFd fd(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
        pollfd pfd{fd.Get(), POLLIN, 0};
        char szPid[32] = {};
        if (fd.Valid() && ::poll(&pfd, 1, 60000) == 1 && ::read(fd.Get(), szPid, sizeof(szPid) - 1) > 0) {
            pidGnuplot = static_cast<pid_t>(std::atol(szPid));
        }
        stop.Stop();
    });
    std::string strError;
    EXPECT_FALSE(shdapp::RenderMemoryPlot(fake.string(), path.string(), Figures(), "title", strError, &stop));
    stopper.join();
    EXPECT_EQ(strError, "the run was stopped while gnuplot drew: gnuplot was ended");
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_GT(pidGnuplot, 0);
    EXPECT_TRUE(shdtest::ProcessEnds(pidGnuplot));

    // Once stopped, gnuplot is not started at all: it would block on the FIFO.
    EXPECT_FALSE(shdapp::RenderMemoryPlot(fake.string(), path.string(), Figures(), "title", strError, &stop));
    EXPECT_EQ(strError, "the run was stopped before gnuplot started");
}

TEST(FindGnuplotTest, TheFirstExecutableOnThePathIsTaken)
{
    shdtest::CTempDir tmp("shd-path");
    const std::filesystem::path& dir = tmp.Path();
    for (const char* pszDir : {"a", "b", "c"}) {
        std::filesystem::create_directory(dir / pszDir);
    }
    // Not executable, then a folder of that name, then the real one.
    std::FILE* pFile = std::fopen((dir / "a" / "gnuplot").c_str(), "w");
    std::fclose(pFile);
    std::filesystem::create_directory(dir / "b" / "gnuplot");
    WriteExecutable(dir / "c" / "gnuplot", "#!/bin/sh\n");

    const std::string strA = (dir / "a").string();
    const std::string strB = (dir / "b").string();
    const std::string strC = (dir / "c").string();
    EXPECT_EQ(shdapp::FindGnuplot(strA + ":" + strB + "::" + strC), strC + "/gnuplot");
    EXPECT_EQ(shdapp::FindGnuplot(strA + ":" + strB), "");
    EXPECT_EQ(shdapp::FindGnuplot(""), "");
}

TEST(MemoryReportTest, TheMemoryTestCaseCarriesItsFiguresAndNamesThePicture)
{
    shdtest::CTempDir tmp("shd-plot-report");
    CMemoryFigures figures;
    figures.vecTime = Times({{3, 500}, {4, 400}, {8, 90}, {50, 9}, {700, 1}});
    figures.dwMemoryStart = 1234567;
    figures.dwMemoryEnd = 2345678;

    const std::vector<shdapp::CCatalogEntry>& catalog = shdapp::Catalog();
    const shdapp::CRunPlan plan({catalog[4]}, 1);
    std::vector<shdapp::CTestCaseRecord> vecRecords(1);
    vecRecords[0].strSuite = "download";
    vecRecords[0].strName = "download.4";
    vecRecords[0].eOutcome = shdapp::EOutcome::Passed;
    // What the test case printed last has no line end of its own.
    vecRecords[0].strConsole.Append("m_dwMemoryEnd:\t2345678");
    vecRecords[0].vecProperties = shdapp::MemoryProperties(figures);
    vecRecords[0].strAttachment = "/abs/m & n.svg";

    const std::filesystem::path path = tmp.Path() / "report.xml";
    std::string strError;
    ASSERT_TRUE(shdapp::WriteJUnitReport(path.string(), vecRecords, plan, strError)) << strError;

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(path.c_str())) << shdtest::ReadWholeFile(path);
    std::vector<std::pair<std::string, std::string>> vecProperties;
    for (const pugi::xpath_node& property : doc.select_nodes("//testcase[@name='download.4']/properties/property")) {
        vecProperties.emplace_back(property.node().attribute("name").value(),
                                   property.node().attribute("value").value());
    }
    EXPECT_THAT(vecProperties,
                ElementsAre(Pair("time_median_ms", "3"), Pair("time_p90_ms", "4"), Pair("time_p99_ms", "8"),
                            Pair("time_max_ms", "700"), Pair("working_set_before_bytes", "1234567"),
                            Pair("working_set_after_bytes", "2345678")));

    // The attachment line stands on a line of its own after what was printed.
    EXPECT_THAT(shdtest::LoadWithJunitparser(path),
                HasSubstr("case download.4 []\nout \"m_dwMemoryEnd:\\t2345678\\n[[ATTACHMENT|/abs/m & n.svg]]\\n\"\n"));
}

}  // namespace

// On loopback the tick count gives 0 or 1 ms for nearly every download: the
// microsecond times are what the percentiles and the picture are made of.
TEST(MemoryReportTest, MicrosecondTimesGiveTheirOwnPercentilesAndThePicture)
{
    CMemoryFigures figures;
    for (DWORD i = 1; i <= 100; ++i) {
        figures.vecTime.push_back(i <= 60 ? 0 : 1);
        figures.vecTimeUs.push_back(i * 20);  // 20 us to 2 ms
    }
    const std::vector<std::pair<std::string, std::string>> vecProperties = shdapp::MemoryProperties(figures);
    EXPECT_THAT(vecProperties, ::testing::IsSupersetOf({Pair("time_median_ms", "0"), Pair("time_p90_ms", "1"),
                                                        Pair("time_p99_ms", "1"), Pair("time_median_us", "1000"),
                                                        Pair("time_p90_us", "1800"), Pair("time_p99_us", "1980"),
                                                        Pair("time_max_us", "2000")}));
    const std::string strScript = shdapp::MemoryPlotScript(figures, "title");
    for (const char* pszText :
         {"\n1 0.020\n", "title 'median 1 ms'", "title '90th pct 1.800 ms'", "title '99th pct 1.980 ms'", "(max 2 ms)",
          "set yrange [0:2.376]", "title '1 slower than the 99th pct, up to 2 ms'"}) {
        EXPECT_THAT(strScript, HasSubstr(pszText));
    }
    // The whole milliseconds of the tick count hold zeros, which a log axis
    // cannot show: they stand at the clock's grain, and the axis says so.
    figures.vecTimeUs.clear();
    EXPECT_THAT(shdapp::MemoryPlotScript(figures, "title"), HasSubstr("log scale, times under 1 ms drawn at 1 ms"));
}
