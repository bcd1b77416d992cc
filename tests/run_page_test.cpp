// The page of a run in process, on both systems: outside text escaped so that
// it cannot make markup, a test case's exchanges shown in full or summed up,
// the judged one unfolded, and the page's size bounded for a long run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "HtmlText.h"
#include "RunPage.h"
#include "RunPlan.h"
#include "TestCatalog.h"
#include "TestSupport.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

TEST(RunPageTest, OutsideTextIsVisibleTextThatMakesNoMarkup)
{
    struct Case {
        std::string strIn;
        std::string strOut;
    };
    for (const Case& c : std::vector<Case>{
             {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
             {"</style><script>", "&lt;/style&gt;&lt;script&gt;"},
             {"\"'&amp;", "&quot;&#39;&amp;amp;"},
             {"overloaded\x1B[2J", "overloaded\\x1B[2J"},
             {"two\r\nlines", "two\\x0D\\x0Alines"},
             {"caf\xE9 <b>", "caf\\xE9 &lt;b&gt;"},
             {"\xE2\x80\xAE"
              "desrever",
              "\\u202Edesrever"},
             {"\xE5\xB0\x8F\xE6\x98\x8E", "\xE5\xB0\x8F\xE6\x98\x8E"},
         }) {
        EXPECT_EQ(shdapp::HtmlOutside(c.strIn), c.strOut) << c.strIn;
    }
    // What a test case printed keeps its lines, and only those.
    EXPECT_EQ(shdapp::HtmlOutsideLines("a<\n\x1B"
                                       "b\n"),
              "a&lt;\n\\x1Bb\n");
}

// A download.4 of the memory sub-test: many exchanges, the judged one
// among the first, a hostile header value in every answer.
port::HttpExchangeRecord Exchange(const void* pOwner, DWORD dwTask, int nStatus,
                                  std::chrono::system_clock::time_point tpStart, std::size_t nPadBytes)
{
    port::HttpExchangeRecord record;
    record.tag = port::HttpExchangeTag{pOwner, dwTask};
    record.tpStarted = tpStart;
    record.strMethod = "Get";
    record.strUrl = "http://127.0.0.1:9/?cmd=GetRoomUserList&task=" + std::to_string(dwTask);
    record.strRequestLine = "Get /?cmd=GetRoomUserList HTTP/1.1";
    record.vecRequestHeaders = {{"Host", "127.0.0.1:9"}};
    record.nStatus = nStatus;
    record.strStatusText = nStatus == 200 ? "OK" : "Internal Server Error";
    record.strStatusLine = "HTTP/1.1 " + std::to_string(nStatus) + " " + record.strStatusText;
    record.vecResponseHeaders = {{"Result-Num", "3"}, {"X-Evil", "<img src=x onerror=alert(1)>"}};
    if (nPadBytes > 0) {
        record.vecResponseHeaders.emplace_back("X-Pad", std::string(nPadBytes, 'p'));
    }
    record.llConnectUs = 100;
    record.llSendUs = 10;
    record.llWaitUs = static_cast<std::int64_t>(dwTask % 50) * 10;
    record.llReceiveUs = 5;
    return record;
}

struct CRunShape {
    unsigned nRepeat = 1;
    DWORD dwExchanges = 1;
    int (*fnStatus)(DWORD) = nullptr;  // each task's status
    DWORD dwJudged = 1;
    std::size_t nPadBytes = 0;  // a header of this size in each answer
    bool bPicture = false;      // each run draws a picture
};

// Runs of download.4 as the shape says; the page of them.
std::string PageOf(const CRunShape& shape)
{
    const unsigned nRepeat = shape.nRepeat;
    shdtest::CTempDir tmp("shd-page");
    const std::filesystem::path path = tmp.Path() / "run.html";
    const shdapp::CRunPlan plan(shdapp::SelectTestCases(std::string("download.4")), nRepeat);
    shdapp::CRunPage page(path.string(), shdapp::CRunFacts{});
    std::vector<shdapp::CTestCaseRecord> vecRecords;
    const int nOwner = 0;
    auto tp = std::chrono::system_clock::now();
    for (unsigned nRun = 0; nRun < nRepeat; ++nRun) {
        page.BeginCase(plan.NameAt(nRun));
        for (DWORD dwTask = 1; dwTask <= shape.dwExchanges; ++dwTask) {
            tp += std::chrono::microseconds(300);
            page.AddExchange(Exchange(&nOwner, dwTask, shape.fnStatus(dwTask), tp, shape.nPadBytes));
        }
        page.Judged(port::HttpExchangeTag{&nOwner, shape.dwJudged});
        if (shape.bPicture) {
            page.AddMemory(shdapp::CMemoryShown{{{"time_max_ms", "9"}}, std::string(100000, 's'), ""});
        }
        page.EndCase();
        shdapp::CTestCaseRecord& record = vecRecords.emplace_back();
        record.strSuite = "download";
        record.strName = plan.NameAt(nRun);
        record.eOutcome = shdapp::EOutcome::Failed;
        record.strReason = "the answer's status was 500, not 2xx";
    }
    const std::string strError = page.WritePage(
        shdapp::CRunEnd{vecRecords, plan, "summary", 1, "every test case of the plan ran"});
    EXPECT_EQ(strError, "");
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t Count(const std::string& strText, const std::string& strPart)
{
    std::size_t nCount = 0;
    for (std::size_t nAt = strText.find(strPart); nAt != std::string::npos; nAt = strText.find(strPart, nAt + 1)) {
        ++nCount;
    }
    return nCount;
}

int AllFail(DWORD)
{
    return 500;
}

int EveryTenthFails(DWORD dwTask)
{
    return dwTask % 10 == 0 ? 500 : 200;
}

TEST(RunPageTest, AFewExchangesAreShownInFullWithTheJudgedOneUnfolded)
{
    const std::string strPage = PageOf({1, 4, EveryTenthFails, 3});
    EXPECT_EQ(Count(strPage, "<details class=\"exchange"), 4u);
    EXPECT_EQ(Count(strPage, "<details class=\"exchange judged\" open"), 1u);
    EXPECT_THAT(strPage, HasSubstr("task=3\">"));
    EXPECT_THAT(strPage, HasSubstr("<dt>Status line</dt><dd class=\"statusline\">HTTP/1.1 200 OK</dd>"));
    // Listed headers are marked, others not; the hostile value is text.
    EXPECT_THAT(strPage, HasSubstr("<tr class=\"listed\"><td class=\"name\">Result-Num<span class=\"badge "
                                   "listed\">listed</span>"));
    EXPECT_THAT(strPage, HasSubstr("<tr><td class=\"name\">X-Evil</td><td>&lt;img src=x onerror=alert(1)&gt;</td>"));
    EXPECT_THAT(strPage, Not(HasSubstr("<img src=x")));
    EXPECT_THAT(strPage, HasSubstr("</html>\n"));
}

TEST(RunPageTest, ManyExchangesAreSummedUpWithTheJudgedAndTheFirstFailingOnesInFull)
{
    const std::string strPage = PageOf({1, 1000, EveryTenthFails, 999});
    EXPECT_THAT(strPage, HasSubstr("<p>1,000 exchanges; status: <code>200</code> &times;900 <code>500</code> "
                                   "&times;100; time median "));
    // The first five failing ones (tasks 10 to 50) and the judged one.
    EXPECT_EQ(Count(strPage, "<details class=\"exchange"), shdapp::kPageFailingExchanges + 1);
    for (const char* pszTask : {"task=10\"", "task=50\"", "task=999\""}) {
        EXPECT_THAT(strPage, HasSubstr(pszTask));
    }
    EXPECT_THAT(strPage, Not(HasSubstr("task=60\"")));
    EXPECT_EQ(Count(strPage, "judged\" open"), 1u);
}

// A hundred repetitions of a test case whose ten exchanges each fail with
// a large answer, and a picture drawn in each: the page stays small. Once
// the budget of exchanges in full is spent the later test cases show their
// summary and the judged exchange alone, and say why; one picture is kept.
TEST(RunPageTest, ALongRunsPageStaysSmall)
{
    const std::string strPage = PageOf({100, 10, AllFail, 7, 3000, true});
    std::printf("page of 100 test cases of 10 large exchanges: %zu bytes\n", strPage.size());
    EXPECT_LT(strPage.size(), std::size_t{4} * 1024 * 1024);
    EXPECT_EQ(Count(strPage, "<tr class=\"failed\""), 100u);
    EXPECT_EQ(Count(strPage, "<p>10 exchanges;"), 100u);
    EXPECT_THAT(strPage, HasSubstr("download.4 #100"));
    EXPECT_THAT(strPage, HasSubstr("bytes of exchanges in full, and earlier test cases took them"));
    EXPECT_EQ(Count(strPage, "judged\" open"), 100u);
    EXPECT_EQ(Count(strPage, "src=\"data:image/svg+xml;base64,"), 1u);
    EXPECT_EQ(Count(strPage, "the page holds the picture of the last run of the memory sub-test only"), 99u);
    EXPECT_THAT(strPage, HasSubstr("</html>\n"));
}

}  // namespace
