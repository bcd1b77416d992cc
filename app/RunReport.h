// What each test case of a run did, and the JUnit XML report made of it.
#pragma once

#include <string>
#include <vector>

namespace shdapp {

struct CTestCaseRecord {
    std::string strSuite;  // "download", "roomlist": one testsuite each
    std::string strName;   // "download.0"; a repetition's number follows it
    double dSeconds = 0;
    std::wstring strConsole;             // what it printed on standard output
    std::vector<std::wstring> vecBoxes;  // message boxes shown while it ran, "[caption] text"
    bool bPassed = false;
    bool bTimedOut = false;
    unsigned nTimeoutSeconds = 0;
};

// XML 1.0 cannot carry most control characters at all: they become visible
// escapes (\x1B), as do the C1 controls and the two non-characters U+FFFE and
// U+FFFF. Tab and line end stay.
std::wstring EscapeForXml(const std::wstring& strText);

// Writes the report: one testsuite per suite, in the order the suites first
// ran, one testcase per record. Returns false (with the reason) when the file
// cannot be written.
bool WriteJUnitReport(const std::string& strPath, const std::vector<CTestCaseRecord>& vecRecords,
                      std::string& strError);

}  // namespace shdapp
