// A page of a run (--html): one HTML file that a person opens in a browser
// to see what happened, without the report, the archive and the picture
// beside it. It holds the run (when, where, what ran with which settings,
// how it ended), a table of the verdicts with their reasons, and each test
// case's exchanges as a browser's network panel shows them, with the
// exchange a failed verdict judged unfolded and the memory sub-test's figures
// and picture.
//
// The file fetches nothing: styles, pictures and its one small script (the
// table's sorting) are inside it, and its content security policy forbids
// every other source, so that even markup that slipped through could neither
// load nor run anything. Every text from outside (server text, settings,
// paths, what the test cases printed) is made visible by the project's one
// escaping function and then escaped for HTML (HtmlText.h).
//
// Memory stays bounded whatever the run's length: a test case with many
// exchanges keeps a summary of them (count, statuses, percentiles of their
// times) and in full only the one its verdict judged and the first failing
// ones; all test cases together keep at most kPageExchangeBudget bytes of
// exchanges in full and as much again of judged ones, and later ones their
// summary alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CRunMonitor.h"
#include "CommandLine.h"
#include "SHDMultiTestCases.h"
#include "port/annotated_mutex.h"
#include "port/http_exchange.h"
#include "port/thread_annotations.h"

namespace shdapp {

// A test case with at most this many exchanges shows them all.
constexpr std::size_t kPageAllExchanges = 10;
// Beyond that, the failing exchanges shown in full besides the judged one.
constexpr std::size_t kPageFailingExchanges = 5;
// What every test case's exchanges shown in full may take together.
constexpr std::size_t kPageExchangeBudget = std::size_t{768} * 1024;
// A header value, a URL or a test case's output is shown up to this many
// bytes, cut at a character with a line that says so.
constexpr std::size_t kPageTextCap = 4096;
constexpr std::size_t kPageOutputCap = 16 * 1024;

// What the page says of the run beyond the records; known before it starts.
struct CRunFacts {
    std::string strVersion;
    std::vector<std::string> vecArgs;  // the command line, argv[0] first, as the user's bytes
    std::chrono::system_clock::time_point tpStart;
    std::string strHost;
    std::string strWorkingFolder;
    std::string strSystem;
    // Name, value and where it came from ("option", "environment", "default").
    struct CSetting {
        std::string strName;
        std::string strValue;
        std::string strSource;
    };
    std::vector<CSetting> vecSettings;
    std::vector<std::string> vecSelection;  // the selected test cases' names, in order
    unsigned nRepeat = 1;
};

// The memory sub-test's figures as a test case's section shows them.
struct CMemoryShown {
    std::vector<std::pair<std::string, std::string>> vecFigures;  // the report's properties
    std::string strSvg;                                           // the picture, or ""
    std::string strNoPicture;                                     // why there is none, when there is none
};

// The exchanges of one test case as the page shows them.
struct CCaseExchanges {
    std::string strName;
    std::size_t nCount = 0;
    std::map<int, std::size_t> mapStatus;    // status (0: no answer) -> exchanges
    std::map<DWORD, std::size_t> mapErrors;  // error code -> exchanges without an answer
    std::vector<double> vecMs;               // each exchange's time, while the test case runs
    double dMedianMs = 0, dP90Ms = 0, dP99Ms = 0, dMaxMs = 0;
    // Shown in full, in the order they started; the judged one's place or npos.
    std::vector<port::HttpExchangeRecord> vecShown;
    std::size_t nJudged = static_cast<std::size_t>(-1);
    bool bOverBudget = false;  // exchanges were left out for the budget's sake
    std::optional<CMemoryShown> optMemory;

    // While the test case runs.
    std::deque<port::HttpExchangeRecord> deqLastPerTask;  // the last exchange of each task, at most 32
    std::optional<port::HttpExchangeTag> optJudged;
    bool bClosed = false;
};

class CRunPage final : public IRunPage {
public:
    CRunPage(std::string strPath, CRunFacts facts);
    CRunPage(const CRunPage&) = delete;
    CRunPage& operator=(const CRunPage&) = delete;
    ~CRunPage() = default;

    // From the exchange recorder: where the run is, and each exchange from
    // the worker that made it.
    void BeginCase(const std::string& strName) SHD_EXCLUDES(m_mtx);
    void EndCase() SHD_EXCLUDES(m_mtx);
    void AddExchange(const port::HttpExchangeRecord& record) SHD_EXCLUDES(m_mtx);
    void Judged(const port::HttpExchangeTag& tag) SHD_EXCLUDES(m_mtx);
    // The running test case's memory figures, and its picture or why none.
    void AddMemory(CMemoryShown memory) SHD_EXCLUDES(m_mtx);

    std::string WritePage(const CRunEnd& end) override SHD_EXCLUDES(m_mtx);

private:
    void CloseLocked(CCaseExchanges& shown) SHD_REQUIRES(m_mtx);

    const std::string m_strPath;
    const CRunFacts m_facts;
    port::CMutex m_mtx;
    std::vector<CCaseExchanges> m_vecCases SHD_GUARDED_BY(m_mtx);
    bool m_bOpen SHD_GUARDED_BY(m_mtx) = false;
    std::size_t m_nKeptBytes SHD_GUARDED_BY(m_mtx) = 0;
    std::size_t m_nJudgedBytes SHD_GUARDED_BY(m_mtx) = 0;
    // The case whose picture the page shows: each drawing replaces the last.
    std::size_t m_nPicture SHD_GUARDED_BY(m_mtx) = static_cast<std::size_t>(-1);
};

// The whole page, from what the run kept.
std::string RunPageHtml(const CRunFacts& facts, const std::vector<CCaseExchanges>& vecCases, const CRunEnd& end);

// The settings in force as the page lists them: every setting of the
// program's table with its value, then the options of the run. Reads the
// environment: call before any thread starts.
std::vector<CRunFacts::CSetting> SettingsInForce(const CRunOptions& options);

}  // namespace shdapp
