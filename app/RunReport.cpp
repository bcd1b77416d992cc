#include "RunReport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "port/escape.h"

namespace shdapp {

namespace {
namespace fs = std::filesystem;

// Text that came from the test cases: escaped once for the report, then made
// safe for XML markup.
std::string XmlEscape(const std::string& strUtf8, bool bAttribute)
{
    const std::string strText = port::EscapeOutsideText(strUtf8, port::EEscapeFor::Report);
    std::string strOut;
    strOut.reserve(strText.size());
    for (char c : strText) {
        switch (c) {
        case '&':
            strOut += "&amp;";
            break;
        case '<':
            strOut += "&lt;";
            break;
        case '>':
            strOut += "&gt;";
            break;
        case '"':
            strOut += bAttribute ? "&quot;" : "\"";
            break;
        case '\n':
            strOut += bAttribute ? "&#10;" : "\n";
            break;
        case '\t':
            strOut += bAttribute ? "&#9;" : "\t";
            break;
        default:
            strOut += c;
        }
    }
    return strOut;
}

std::string Seconds(double dSeconds)
{
    char szBuffer[32];
    std::snprintf(szBuffer, sizeof(szBuffer), "%.3f", dSeconds);
    return szBuffer;
}

struct CTotals {
    std::size_t nTests = 0;
    std::size_t nFailures = 0;
    std::size_t nSkipped = 0;
    double dSeconds = 0;
};

std::string TotalsAttributes(const CTotals& totals)
{
    return " tests=\"" + std::to_string(totals.nTests) + "\" failures=\"" + std::to_string(totals.nFailures) +
           "\" errors=\"0\" skipped=\"" + std::to_string(totals.nSkipped) + "\" time=\"" + Seconds(totals.dSeconds) +
           "\"";
}

void WriteRecord(std::FILE* pFile, const CTestCaseRecord& record)
{
    std::fprintf(pFile, "    <testcase name=\"%s\" classname=\"%s\" time=\"%s\">\n",
                 XmlEscape(record.strName, true).c_str(), XmlEscape(record.strSuite, true).c_str(),
                 Seconds(record.dSeconds).c_str());
    if (!record.vecProperties.empty()) {
        std::fputs("      <properties>\n", pFile);
        for (const auto& [strName, strValue] : record.vecProperties) {
            std::fprintf(pFile, "        <property name=\"%s\" value=\"%s\"/>\n", XmlEscape(strName, true).c_str(),
                         XmlEscape(strValue, true).c_str());
        }
        std::fputs("      </properties>\n", pFile);
    }
    std::string strMessage;
    const char* pszType = nullptr;
    switch (record.eOutcome) {
    case EOutcome::Passed:
        break;
    case EOutcome::Failed:
        strMessage = "testcase Failed";
        pszType = "failure";
        break;
    case EOutcome::TimedOut:
        strMessage = "did not end within " + std::to_string(record.nTimeoutSeconds) + " s";
        pszType = "timeout";
        break;
    case EOutcome::Interrupted:
        strMessage = "interrupted by " + record.strSignal;
        pszType = "interrupted";
        break;
    }
    // Why it failed is what it said on standard error while it ran; a passing
    // test case's error output is kept too, where CI shows it.
    if (pszType != nullptr) {
        std::fprintf(pFile, "      <failure message=\"%s\" type=\"%s\"", XmlEscape(strMessage, true).c_str(), pszType);
        if (record.strErr.empty()) {
            std::fputs("/>\n", pFile);
        } else {
            std::fprintf(pFile, ">%s</failure>\n", XmlEscape(record.strErr, false).c_str());
        }
    }
    // Jenkins' JUnit attachments take a file named on a line of its own in
    // the test case's output; what the test case printed stays as it was.
    std::string strOut = record.strConsole;
    if (!record.strAttachment.empty()) {
        if (!strOut.empty() && strOut.back() != '\n') {
            strOut += '\n';
        }
        strOut += "[[ATTACHMENT|" + record.strAttachment + "]]\n";
    }
    if (!strOut.empty()) {
        std::fprintf(pFile, "      <system-out>%s</system-out>\n", XmlEscape(strOut, false).c_str());
    }
    if (pszType == nullptr && !record.strErr.empty()) {
        std::fprintf(pFile, "      <system-err>%s</system-err>\n", XmlEscape(record.strErr, false).c_str());
    }
    std::fputs("    </testcase>\n", pFile);
}

void WriteReport(std::FILE* pFile, const std::vector<CTestCaseRecord>& vecRecords, const CRunPlan& plan)
{
    // Suites in the order they come; the totals go before the test cases, so
    // they are counted first.
    std::vector<std::string> vecSuites;
    std::vector<CTotals> vecTotals;
    auto totalsOf = [&](const std::string& strSuite) -> CTotals& {
        for (std::size_t i = 0; i < vecSuites.size(); ++i) {
            if (vecSuites[i] == strSuite) {
                return vecTotals[i];
            }
        }
        vecSuites.push_back(strSuite);
        return vecTotals.emplace_back();
    };
    CTotals all;
    for (const CTestCaseRecord& record : vecRecords) {
        CTotals& totals = totalsOf(record.strSuite);
        const bool bFailed = record.eOutcome != EOutcome::Passed;
        for (CTotals* pTotals : {&totals, &all}) {
            ++pTotals->nTests;
            pTotals->nFailures += bFailed ? 1 : 0;
            pTotals->dSeconds += record.dSeconds;
        }
    }
    for (std::size_t nPlace = vecRecords.size(); nPlace < plan.Count(); ++nPlace) {
        CTotals& totals = totalsOf(plan.EntryAt(nPlace).pszSuite);
        for (CTotals* pTotals : {&totals, &all}) {
            ++pTotals->nTests;
            ++pTotals->nSkipped;
        }
    }

    std::fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", pFile);
    std::fprintf(pFile, "<testsuites name=\"shd-harness\"%s>\n", TotalsAttributes(all).c_str());
    for (std::size_t i = 0; i < vecSuites.size(); ++i) {
        const std::string& strSuite = vecSuites[i];
        std::fprintf(pFile, "  <testsuite name=\"%s\"%s>\n", XmlEscape(strSuite, true).c_str(),
                     TotalsAttributes(vecTotals[i]).c_str());
        for (const CTestCaseRecord& record : vecRecords) {
            if (record.strSuite == strSuite) {
                WriteRecord(pFile, record);
            }
        }
        for (std::size_t nPlace = vecRecords.size(); nPlace < plan.Count(); ++nPlace) {
            if (plan.EntryAt(nPlace).pszSuite == strSuite) {
                std::fprintf(pFile,
                             "    <testcase name=\"%s\" classname=\"%s\" time=\"0.000\">\n"
                             "      <skipped/>\n"
                             "    </testcase>\n",
                             XmlEscape(plan.NameAt(nPlace), true).c_str(), XmlEscape(strSuite, true).c_str());
            }
        }
        std::fputs("  </testsuite>\n", pFile);
    }
    std::fputs("</testsuites>\n", pFile);
}

// A symbolic link is followed, so that the report replaces what it points
// to and the link stays.
fs::path ResolveTarget(const std::string& strPath)
{
    std::error_code ec;
    fs::path path(strPath);
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        fs::path target = fs::weakly_canonical(path, ec);
        if (!ec) {
            return target;
        }
    }
    return path;
}

std::string TempTemplate(const fs::path& target)
{
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    return (dir / ("." + target.filename().string() + ".XXXXXX")).string();
}

std::string ErrnoText(int nErrno)
{
    return nErrno != 0 ? std::generic_category().message(nErrno) : "cannot write the file";
}
}  // namespace

bool WriteJUnitReport(const std::string& strPath, const std::vector<CTestCaseRecord>& vecRecords, const CRunPlan& plan,
                      std::string& strError)
{
    const fs::path target = ResolveTarget(strPath);
    std::string strTemp = TempTemplate(target);
    const int fd = ::mkstemp(strTemp.data());
    if (fd < 0) {
        strError = ErrnoText(errno);
        return false;
    }
    // A replaced report keeps its mode; a new one gets the usual one.
    struct stat st {};
    ::fchmod(fd, ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644);
    std::FILE* pFile = ::fdopen(fd, "w");
    if (pFile == nullptr) {
        strError = ErrnoText(errno);
        ::close(fd);
        ::unlink(strTemp.c_str());
        return false;
    }
    errno = 0;
    WriteReport(pFile, vecRecords, plan);
    bool bOk = std::fflush(pFile) == 0 && !std::ferror(pFile) && ::fsync(fd) == 0;
    int nErrno = errno;
    if (std::fclose(pFile) != 0 && bOk) {
        bOk = false;
        nErrno = errno;
    }
    if (bOk && ::rename(strTemp.c_str(), target.c_str()) != 0) {
        bOk = false;
        nErrno = errno;
    }
    if (!bOk) {
        ::unlink(strTemp.c_str());
        strError = ErrnoText(nErrno);
    }
    return bOk;
}

std::string CheckReportPath(const std::string& strPath)
{
    if (strPath.empty()) {
        return "an empty path";
    }
    const fs::path target = ResolveTarget(strPath);
    struct stat st {};
    // stat, not open: a FIFO would block the opening until a reader came.
    if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    std::string strTemp = TempTemplate(target);
    const int fd = ::mkstemp(strTemp.data());
    if (fd < 0) {
        return ErrnoText(errno);
    }
    ::close(fd);
    ::unlink(strTemp.c_str());
    return std::string();
}

}  // namespace shdapp
