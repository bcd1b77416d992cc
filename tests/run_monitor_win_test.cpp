// The run monitor on Windows, ended by a console control event: the event
// goes through the console control handler, called as the system calls it
// (on a thread of its own; Wine delivers no such event from another
// process), to the monitor, which writes the report and the summary line and
// ends the process with the status numbers of the Linux build. Each run is a
// death test: the process it ends is a child of this one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "CRunMonitor.h"
#include "RunPlan.h"
#include "TestCatalog.h"
#include "port/crt.h"
#include "port/ending_hooks.h"
#include "port/windows.h"

namespace {

using ::testing::HasSubstr;

const shdapp::CCatalogEntry& Entry(const char* pszName)
{
    return *std::find_if(shdapp::Catalog().begin(), shdapp::Catalog().end(),
                         [&](const shdapp::CCatalogEntry& entry) { return std::strcmp(entry.pszName, pszName) == 0; });
}

// roomlist.0 runs, roomlist.1 waits its turn, when the event comes.
[[noreturn]] void RunUntil(port::EEnding eEnding, const std::string& strReport)
{
    port::TakeEndingEvents();
    const shdapp::CRunPlan plan({Entry("roomlist.0"), Entry("roomlist.1")}, 1);
    shdapp::CRunMonitor monitor(600, strReport, plan);
    monitor.Begin("roomlist", "roomlist.0");
    port::testhooks::DeliverEnding(eEnding);
    Sleep(INFINITE);
    std::abort();
}

struct CEndingCase {
    port::EEnding eEnding;
    int nStatus;
};

TEST(RunMonitorEndingTest, EachConsoleEventEndsTheRunWithTheReportTheSummaryAndItsStatus)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const CEndingCase& c : {CEndingCase{port::EEnding::Interrupt, 130}, CEndingCase{port::EEnding::Terminate, 143},
                                 CEndingCase{port::EEnding::HangUp, 129}}) {
        const std::string strName = port::EndingName(c.eEnding);
        SCOPED_TRACE(strName);
        // A folder of a fixed name: the death test's child runs this body
        // again up to the statement, and must write where the parent reads.
        const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("run_monitor_win_test-" + strName);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const std::filesystem::path report = dir / "report.xml";
        std::ofstream(report) << "an earlier run";
        EXPECT_EXIT(RunUntil(c.eEnding, crt::ToUtf8(report.wstring())), ::testing::ExitedWithCode(c.nStatus),
                    "shd-harness: " + strName +
                        ": the run ends here, roomlist.0 interrupted\n"
                        "shd-harness: 1 test case run: 0 OK, 0 Failed, 1 interrupted, 1 skipped, ");
        std::ifstream in(report, std::ios::binary);
        const std::string strReport((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_THAT(strReport, HasSubstr("interrupted by " + strName));
        EXPECT_THAT(strReport, HasSubstr("<testcase name=\"roomlist.1\""));
        EXPECT_THAT(strReport, HasSubstr("<skipped"));
        in.close();
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
