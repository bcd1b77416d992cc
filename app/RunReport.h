// What each test case of a run did, and the JUnit XML report made of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "RunPlan.h"

namespace shdapp {

enum class EOutcome {
    Passed,
    Failed,
    TimedOut,     // judged Failed by the time-out; the run ended there
    Interrupted,  // a signal ended the run while it ran: no verdict
};

// The most a record keeps of each text of its test case (what it printed,
// what it said on standard error): a test case that prints without end costs
// the run this much, not all it printed. The report marks a cut text.
constexpr std::size_t kRecordTextCap = 64 * 1024;

// A record's text, capped as curl's dynbuf caps its buffers: the cap is
// stated when it is made, and an append past it keeps what fits, whole UTF-8
// characters only, and marks the text as cut.
class CCappedText {
public:
    explicit CCappedText(std::size_t nCap = kRecordTextCap) : m_nCap(nCap) {}
    // False when not all of it fit (now or before).
    bool Append(std::string_view text);
    const std::string& Text() const { return m_str; }
    bool Cut() const { return m_bCut; }
    std::size_t Cap() const { return m_nCap; }
    // Gives back what the appends reserved beyond the text: a record that
    // is closed takes no more.
    void Shrink() { m_str.shrink_to_fit(); }

private:
    std::string m_str;
    std::size_t m_nCap;
    bool m_bCut = false;
};

struct CTestCaseRecord {
    std::string strSuite;  // "download", "roomlist": one testsuite each
    std::string strName;   // "download.0"; a repetition's number follows it
    double dSeconds = 0;
    // UTF-8, kept compact: a long run holds one record per test case.
    CCappedText strConsole;  // what it printed on standard output
    CCappedText strErr;      // its message boxes ("[caption] text") and standard error lines, in order
    EOutcome eOutcome = EOutcome::Failed;
    unsigned nTimeoutSeconds = 0;  // for a time-out's message
    std::string strSignal;         // for an interruption's message: "SIGINT"
    // Why it failed, as its first "reason:" line said it (escaped, without
    // the test case's name), or "": the failure's message in the report.
    std::string strReason;
    // Figures the test case measured, as JUnit properties in this order.
    std::vector<std::pair<std::string, std::string>> vecProperties;
    // An absolute path of a file that CI keeps with the test case, or "".
    std::string strAttachment;
};

// Writes the report: the records, which are the plan's first places, and
// the later places of the plan as skipped: each test case once, with the
// number of its repetitions that did not run when there are repetitions
// ("999,990 repetitions not run"), so that a long run cut short stays a
// report that a reader can load. One testsuite per suite, in the order the
// suites come in the plan. The file replaces the path's in one step (see
// port/replace_file.h): a reader sees the old report or the new one, never
// half of one. Returns false (with the reason) when it cannot be written;
// the old file then stays as it was.
bool WriteJUnitReport(const std::string& strPath, const std::vector<CTestCaseRecord>& vecRecords, const CRunPlan& plan,
                      std::string& strError);

}  // namespace shdapp
