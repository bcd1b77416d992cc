#include "RunReport.h"

#include <cstdio>
#include <cstring>

#include "ReportXml.h"
#include "port/escape.h"
#include "port/replace_file.h"

namespace shdapp {

namespace {

// Text that came from the test cases, escaped once for the report; the XML
// writer then takes care of the markup.
std::string Escaped(const std::string& strUtf8)
{
    return port::EscapeOutsideText(strUtf8, port::EEscapeFor::Report);
}

std::string Seconds(double dSeconds)
{
    char szBuffer[32];
    // snprintf stops at the buffer's size, so a very large value would lose digits, not overrun
    // it.
    std::snprintf(szBuffer, sizeof(szBuffer), "%.3f", dSeconds);
    return szBuffer;
}

// 999990 as "999,990".
std::string WithThousands(std::size_t nValue)
{
    std::string strDigits = std::to_string(nValue);
    // Works from the right, so that the positions still to come do not shift: 1234567 becomes
    // "1234,567" at nAt 7, then "1,234,567" at nAt 4, and nAt 1 ends the loop.
    for (std::size_t nAt = strDigits.size(); nAt > 3; nAt -= 3) {
        strDigits.insert(nAt - 3, 1, ',');
    }
    return strDigits;
}

// What a capped text says in the report: the text, and where it was cut.
std::string ReportText(const CCappedText& text)
{
    std::string strText = text.Text();
    if (text.Cut()) {
        // A cut text can end in the middle of a line; the note must start on a line of its own.
        if (!strText.empty() && strText.back() != '\n') {
            strText += '\n';
        }
        strText += "[shd-harness: cut here: a test case's record keeps at most " + WithThousands(text.Cap()) +
                   " bytes of each output]\n";
    }
    return strText;
}

struct CTotals {
    std::size_t nTests = 0;
    std::size_t nFailures = 0;
    std::size_t nSkipped = 0;
    double dSeconds = 0;
};

// The places of the plan that never ran, one group per test case, in the
// order they would have come.
struct CNotRun {
    std::size_t nFirstPlace;
    std::size_t nCount;
};

// Relies on the records filling the plan's first places without a gap, so the first place that
// never ran is nRecords. With a and b selected, three repetitions and three records, places 3, 4
// and 5 are b, a, b: the result is b with a count of 2, then a with 1. There are never more groups
// than names in the selection, which keeps the inner search short however many repetitions are
// left.
std::vector<CNotRun> NotRun(std::size_t nRecords, const CRunPlan& plan)
{
    std::vector<CNotRun> vecGroups;
    for (std::size_t nPlace = nRecords; nPlace < plan.Count(); ++nPlace) {
        const char* pszName = plan.EntryAt(nPlace).pszName;
        bool bFound = false;
        for (CNotRun& group : vecGroups) {
            if (std::strcmp(plan.EntryAt(group.nFirstPlace).pszName, pszName) == 0) {
                ++group.nCount;
                bFound = true;
                break;
            }
        }
        if (!bFound) {
            vecGroups.push_back({nPlace, 1});
        }
    }
    return vecGroups;
}

void WriteTotals(CReportXml& out, const CTotals& totals)
{
    out.Attribute("tests", std::to_string(totals.nTests));
    out.Attribute("failures", std::to_string(totals.nFailures));
    // Time-outs and interruptions are written as failures too, so there is nothing to count here.
    out.Attribute("errors", "0");
    out.Attribute("skipped", std::to_string(totals.nSkipped));
    out.Attribute("time", Seconds(totals.dSeconds));
}

void WriteRecord(CReportXml& out, const CTestCaseRecord& record)
{
    out.Start("testcase");
    out.Attribute("name", Escaped(record.strName));
    out.Attribute("classname", Escaped(record.strSuite));
    out.Attribute("time", Seconds(record.dSeconds));
    if (!record.vecProperties.empty()) {
        out.Start("properties");
        for (const auto& [strName, strValue] : record.vecProperties) {
            out.Start("property");
            out.Attribute("name", Escaped(strName));
            out.Attribute("value", Escaped(strValue));
            out.End();
        }
        out.End();
    }
    std::string strMessage;
    const char* pszType = nullptr;
    switch (record.eOutcome) {
    case EOutcome::Passed:
        break;
    case EOutcome::Failed:
        // CI viewers show the message as the failure's summary: the reason,
        // when the test case gave one.
        strMessage = record.strReason.empty() ? std::string("testcase Failed") : record.strReason;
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
    const std::string strErr = ReportText(record.strErr);
    if (pszType != nullptr) {
        out.Start("failure");
        out.Attribute("message", Escaped(strMessage));
        out.Attribute("type", pszType);
        if (!strErr.empty()) {
            out.Text(Escaped(strErr));
        }
        out.End();
    }
    // Jenkins' JUnit attachments take a file named on a line of its own in
    // the test case's output; what the test case printed stays as it was.
    std::string strOut = ReportText(record.strConsole);
    if (!record.strAttachment.empty()) {
        if (!strOut.empty() && strOut.back() != '\n') {
            strOut += '\n';
        }
        strOut += "[[ATTACHMENT|" + record.strAttachment + "]]\n";
    }
    if (!strOut.empty()) {
        out.Start("system-out");
        out.Text(Escaped(strOut));
        out.End();
    }
    if (pszType == nullptr && !strErr.empty()) {
        out.Start("system-err");
        out.Text(Escaped(strErr));
        out.End();
    }
    out.End();
}

void WriteNotRun(CReportXml& out, const CNotRun& group, const CRunPlan& plan)
{
    // One element stands for all the repetitions of the group that did not run, so its name
    // carries no repetition number and the message gives their count instead.
    const bool bRepeated = plan.Repeat() > 1;
    out.Start("testcase");
    out.Attribute("name",
                  Escaped(bRepeated ? plan.EntryAt(group.nFirstPlace).pszName : plan.NameAt(group.nFirstPlace)));
    out.Attribute("classname", Escaped(plan.EntryAt(group.nFirstPlace).pszSuite));
    out.Attribute("time", Seconds(0));
    out.Start("skipped");
    if (bRepeated) {
        out.Attribute("message",
                      WithThousands(group.nCount) + (group.nCount == 1 ? " repetition" : " repetitions") + " not run");
    }
    out.End();
    out.End();
}

void WriteReport(CReportXml& out, const std::vector<CTestCaseRecord>& vecRecords, const CRunPlan& plan)
{
    const std::vector<CNotRun> vecNotRun = NotRun(vecRecords.size(), plan);
    // Suites in the order they come; the totals go before the test cases, so
    // they are counted first.
    std::vector<std::string> vecSuites;
    std::vector<CTotals> vecTotals;
    // Finds a suite's totals or adds them; vecSuites and vecTotals grow together and share their
    // index. The reference holds only until the next suite is added, since vecTotals may then move
    // its elements, so each loop below finishes with it before it asks again.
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
        // Anything but a pass counts as a failure, in step with WriteRecord, which writes a
        // failure element for the same outcomes.
        const bool bFailed = record.eOutcome != EOutcome::Passed;
        for (CTotals* pTotals : {&totals, &all}) {
            ++pTotals->nTests;
            pTotals->nFailures += bFailed ? 1 : 0;
            pTotals->dSeconds += record.dSeconds;
        }
    }
    for (const CNotRun& group : vecNotRun) {
        CTotals& totals = totalsOf(plan.EntryAt(group.nFirstPlace).pszSuite);
        for (CTotals* pTotals : {&totals, &all}) {
            // A group counts as one test, however many repetitions it stands for, because
            // WriteNotRun writes one testcase element for it: 999,990 repetitions of one test case
            // add 1 to tests and 1 to skipped.
            ++pTotals->nTests;
            ++pTotals->nSkipped;
        }
    }

    out.Start("testsuites");
    out.Attribute("name", "shd-harness");
    WriteTotals(out, all);
    // Once the writer is no longer Ok the remaining suites are passed over; WriteJUnitReport
    // learns of the error from Finish.
    for (std::size_t i = 0; i < vecSuites.size() && out.Ok(); ++i) {
        const std::string& strSuite = vecSuites[i];
        out.Start("testsuite");
        out.Attribute("name", Escaped(strSuite));
        WriteTotals(out, vecTotals[i]);
        // Goes through all the records for each suite, since repetitions of a selection with
        // several suites leave a suite's records scattered, while the report has one testsuite
        // element for each.
        for (const CTestCaseRecord& record : vecRecords) {
            if (record.strSuite == strSuite && out.Ok()) {
                WriteRecord(out, record);
            }
        }
        for (const CNotRun& group : vecNotRun) {
            if (plan.EntryAt(group.nFirstPlace).pszSuite == strSuite) {
                WriteNotRun(out, group, plan);
            }
        }
        out.End();
    }
    out.End();
}
}  // namespace

bool CCappedText::Append(std::string_view text)
{
    // After a cut nothing more is taken, not even a text short enough to fit: it would follow the
    // gap as if nothing were missing.
    if (m_bCut) {
        return false;
    }
    // The text never grows past the cap, so this subtraction cannot wrap below zero, whereas
    // adding the two sizes could overflow.
    if (text.size() <= m_nCap - m_str.size()) {
        m_str += text;
        return true;
    }
    std::size_t nFits = m_nCap - m_str.size();
    // Back to the start of a character: a cut never splits one.
    while (nFits > 0 && (static_cast<unsigned char>(text[nFits]) & 0xC0) == 0x80) {
        --nFits;
    }
    m_str.append(text.substr(0, nFits));
    m_bCut = true;
    return false;
}

bool WriteJUnitReport(const std::string& strPath, const std::vector<CTestCaseRecord>& vecRecords, const CRunPlan& plan,
                      std::string& strError)
{
    port::CFileReplacement replacement;
    if (!replacement.Open(strPath, strError)) {
        return false;
    }
    {
        // The block ends the writer's life before Commit puts the file in place. A failed Finish
        // returns without reaching Commit.
        CReportXml out(replacement.Fd());
        WriteReport(out, vecRecords, plan);
        if (!out.Finish(strError)) {
            return false;
        }
    }
    return replacement.Commit(strError);
}

}  // namespace shdapp
