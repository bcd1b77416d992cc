// What each test case of a run did, and the JUnit XML report made of it.
#pragma once

#include <string>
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

struct CTestCaseRecord {
    std::string strSuite;  // "download", "roomlist": one testsuite each
    std::string strName;   // "download.0"; a repetition's number follows it
    double dSeconds = 0;
    // UTF-8, kept compact: a long run holds one record per test case.
    std::string strConsole;  // what it printed on standard output
    std::string strErr;      // its message boxes ("[caption] text") and standard error lines, in order
    EOutcome eOutcome = EOutcome::Failed;
    unsigned nTimeoutSeconds = 0;  // for a time-out's message
    std::string strSignal;         // for an interruption's message: "SIGINT"
    // Figures the test case measured, as JUnit properties in this order.
    std::vector<std::pair<std::string, std::string>> vecProperties;
    // An absolute path of a file that CI keeps with the test case, or "".
    std::string strAttachment;
};

// Writes the report: the records, which are the plan's first places, and
// every later place of the plan as skipped. One testsuite per suite, in the
// order the suites come in the plan. The file is written beside the path and
// renamed over it, so that a reader sees the old report or the new one,
// never half of one. Returns false (with the reason) when it cannot be
// written; the old file then stays as it was.
bool WriteJUnitReport(const std::string& strPath, const std::vector<CTestCaseRecord>& vecRecords, const CRunPlan& plan,
                      std::string& strError);

// Whether a report could be written at the path, decided before the run
// without blocking and without leaving a file behind: the path must not name
// anything but a regular file, and its folder must take a new file. Returns
// the reason it cannot, or an empty string.
std::string CheckReportPath(const std::string& strPath);

}  // namespace shdapp
