#include "RunReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "port/escape.h"
#include "port/replace_file.h"

namespace shdapp {

namespace {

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

}  // namespace

bool WriteJUnitReport(const std::string& strPath, const std::vector<CTestCaseRecord>& vecRecords, const CRunPlan& plan,
                      std::string& strError)
{
    port::CFileReplacement replacement;
    if (!replacement.Open(strPath, strError)) {
        return false;
    }
    // The stream owns a descriptor of its own; the replacement keeps the file.
    std::FILE* pFile = ::fdopen(::fcntl(replacement.Fd(), F_DUPFD_CLOEXEC, 0), "w");
    if (pFile == nullptr) {
        strError = std::generic_category().message(errno);
        return false;
    }
    WriteReport(pFile, vecRecords, plan);
    const bool bWritten = std::fflush(pFile) == 0 && !std::ferror(pFile);
    const int nErrno = errno;
    if (std::fclose(pFile) != 0 || !bWritten) {
        strError = std::generic_category().message(bWritten ? errno : (nErrno != 0 ? nErrno : EIO));
        return false;
    }
    return replacement.Commit(strError);
}

std::string CheckReportPath(const std::string& strPath)
{
    return port::CheckReplaceable(strPath);
}

}  // namespace shdapp
