// The program's command line: what the user asked for, or the text to print
// and the status to end with.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace shdapp {

// Exit statuses of the program.
constexpr int kExitPassed = 0;
constexpr int kExitFailed = 1;     // a test case failed or did not end in time
constexpr int kExitCannotRun = 2;  // a malformed setting or a usage error

constexpr unsigned kDefaultTimeoutSeconds = 600;

struct CRunOptions {
    bool bList = false;
    std::optional<std::string> optFilter;
    unsigned nRepeat = 1;
    // No test case runs after a Failed verdict.
    bool bFailFast = false;
    std::string strReport;  // empty: no report
    std::string strPlot;    // empty: no picture of the memory sub-test
    std::string strHar;     // empty: no HTTP archive
    std::string strHtml;    // empty: no page of the run
    bool bVerbose = false;  // each exchange on standard error
    unsigned nTimeoutSeconds = kDefaultTimeoutSeconds;
    // Settings given as options, by the environment variable of the same meaning.
    std::map<std::string, std::string> mapSettings;
};

struct CParseResult {
    bool bRun = false;  // false: print the texts below and end with nExitCode
    int nExitCode = kExitPassed;
    std::string strOut;
    std::string strErr;
    CRunOptions options;
};

extern const char* const kUsageLine;

// args without the program name, as UTF-8.
CParseResult ParseCommandLine(const std::vector<std::string>& vecArgs, const std::string& strVersion);

// A usage error: a short message, the usage line and where to read more.
std::string UsageError(const std::string& strMessage);

}  // namespace shdapp
