/*
 * Collects what happened over HTTP in each test case while a run goes on, and at its end renders
 * the run as one self-contained HTML page and writes it to a file. BeginCase opens a test case,
 * AddExchange, Judged and AddMemory feed it, and CloseLocked closes it once: it picks the
 * exchanges to show, charges them to two byte budgets that the whole run shares and turns the
 * times into percentiles. What arrives while no test case is open is dropped. WritePage closes a
 * test case that is still open and has RunPageHtml build the text. One mutex guards the list of
 * test cases, and the page pairs that list with the verdict records by position, so both must keep
 * the same order.
 */
#include "RunPage.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "CSimpleHttpDownloader.h"
#include "HarWriter.h"
#include "HtmlText.h"
#include "Settings.h"
#include "StartChecks.h"
#include "port/ascii.h"
#include "port/crt.h"
#include "port/replace_file.h"
#include "port/unique_fd.h"

namespace shdapp {

namespace {

// The last exchange of each task that a test case keeps to find the judged
// one among, as the report's failure text does.
constexpr std::size_t kLastPerTask = 32;

// Adds the five phases in microseconds and returns milliseconds. A phase that was not measured is
// negative and counts as zero: -1, 1500, 200, 3000 and 300 give 5000 us, so 5.0 ms.
double TotalMs(const port::HttpExchangeRecord& record)
{
    std::int64_t llUs = 0;
    for (const std::int64_t llPart :
         {record.llDnsUs, record.llConnectUs, record.llSendUs, record.llWaitUs, record.llReceiveUs}) {
        llUs += std::max<std::int64_t>(llPart, 0);
    }
    return static_cast<double>(llUs) / 1000.0;
}

// Decides which exchanges stay when there are too many to show, and which rows are marked bad. A
// status outside 200 to 299 fails, except a redirect that names its target: 302 with a redirect
// URL passes, while 304 without one fails.
bool IsFailing(const port::HttpExchangeRecord& record)
{
    // Status 0 means that no answer came; dwError then holds the reason.
    if (record.nStatus == 0) {
        return true;
    }
    const bool bFollowed = record.nStatus >= 300 && record.nStatus <= 399 && !record.strRedirectUrl.empty();
    return !bFollowed && (record.nStatus < 200 || record.nStatus > 299);
}

// Estimates what keeping an exchange costs, for the budgets in CloseLocked. It is a size to
// compare with a limit, not a measurement of the heap.
std::size_t BytesOf(const port::HttpExchangeRecord& record)
{
    std::size_t nBytes = sizeof(record) + record.strUrl.size() + record.strRequestLine.size() +
                         record.strStatusLine.size() + record.strStatusText.size() + record.strRedirectUrl.size();
    for (const auto* pFields : {&record.vecRequestHeaders, &record.vecResponseHeaders}) {
        for (const auto& [strName, strValue] : *pFields) {
            // Each header adds its characters and two string objects: a name of 3 and a value of 2
            // characters count as 5 bytes plus twice the size of a string.
            nBytes += strName.size() + strValue.size() + 2 * sizeof(std::string);
        }
    }
    return nBytes;
}

// The hops of a redirect chain share one tag, so the tag alone does not identify an exchange;
// start time, local port and URL tell the hops apart.
bool SameExchange(const port::HttpExchangeRecord& a, const port::HttpExchangeRecord& b)
{
    return a.tag == b.tag && a.tpStarted == b.tpStarted && a.nLocalPort == b.nLocalPort && a.strUrl == b.strUrl;
}

// Nearest rank, as the memory sub-test's percentiles are taken.
double NearestRank(const std::vector<double>& vecSorted, unsigned nPercent)
{
    // Rounds the rank up in whole numbers. With 10 values the 90th percentile is (900 + 99) / 100
    // = rank 9, the ninth smallest, and the 99th is (990 + 99) / 100 = rank 10, the largest.
    const std::size_t nRank = (vecSorted.size() * nPercent + 99) / 100;
    // The vector must be sorted and hold at least one value. Rank 0, which a percentage of 0 would
    // give, is lifted to 1 so that the index cannot wrap below zero.
    return vecSorted[std::max<std::size_t>(nRank, 1) - 1];
}

std::string Fixed(double dValue, int nDigits)
{
    char szBuffer[64];
    std::snprintf(szBuffer, sizeof(szBuffer), "%.*f", nDigits, dValue);
    return szBuffer;
}

std::string Ms(double dMs)
{
    return Fixed(dMs, 3) + " ms";
}

// 999990 as "999,990".
std::string WithThousands(std::size_t nValue)
{
    std::string strDigits = std::to_string(nValue);
    // Works from the right, so that an inserted comma never shifts a place still to be visited:
    // 1234567 becomes 1234,567 at position 4, then 1,234,567 at position 1, where the loop ends.
    // Three digits or fewer stay as they are.
    for (std::size_t nAt = strDigits.size(); nAt > 3; nAt -= 3) {
        strDigits.insert(nAt - 3, 1, ',');
    }
    return strDigits;
}

// Seconds since 1970-01-01 of a broken-down time read as UTC, to take the
// zone's offset from the two broken-down times.
long long SecondsOf(const std::tm& tmTime)
{
    using namespace std::chrono;
    // tm counts its years from 1900 and its months from 0, the calendar types count both as people
    // do, hence the two additions.
    const sys_days date{year{tmTime.tm_year + 1900} / month{static_cast<unsigned>(tmTime.tm_mon + 1)} /
                        day{static_cast<unsigned>(tmTime.tm_mday)}};
    return date.time_since_epoch().count() * 86400LL + tmTime.tm_hour * 3600LL + tmTime.tm_min * 60LL + tmTime.tm_sec;
}

// "2027-01-04 15:33:03 +0100": the offset as a number on both systems,
// whose %z differ (Windows' C run-time gives the zone's name).
std::string LocalTime(std::chrono::system_clock::time_point tp)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(tp);
    std::tm tmLocal{};
    std::tm tmUtc{};
    // Both broken-down times come from the same instant, so their difference is the zone's offset
    // alone. If either conversion fails the result is empty.
    if (::localtime_r(&t, &tmLocal) == nullptr || ::gmtime_r(&t, &tmUtc) == nullptr) {
        return std::string();
    }
    char szDate[64] = "";
    std::strftime(szDate, sizeof(szDate), "%Y-%m-%d %H:%M:%S", &tmLocal);
    // 15:33:03 local against 14:33:03 UTC differ by 3600 s, so 60 minutes, which prints as +0100.
    const long long llOffsetMinutes = (SecondsOf(tmLocal) - SecondsOf(tmUtc)) / 60;
    const long long llAbs = llOffsetMinutes < 0 ? -llOffsetMinutes : llOffsetMinutes;
    char szOffset[48] = "";
    // The sign is taken from the signed offset, not from the hours: -30 minutes has 0 whole hours
    // and must still print as -0030. An offset of -210 minutes prints as -0330.
    std::snprintf(szOffset, sizeof(szOffset), " %c%02lld%02lld", llOffsetMinutes < 0 ? '-' : '+', llAbs / 60,
                  llAbs % 60);
    return std::string(szDate) + szOffset;
}

// Outside text, cut to the cap with a note of how much there was.
std::string CappedOutside(std::string_view bytes, std::size_t nCap, bool bLines)
{
    bool bCut = false;
    // The cut comes before the escaping, so the cap counts bytes of the original text and no
    // character reference is split in two.
    const std::string_view shown = CutAtCharacter(bytes, nCap, bCut);
    std::string strOut = bLines ? HtmlOutsideLines(shown) : HtmlOutside(shown);
    if (bCut) {
        // The note is markup and is added after the escaping. The result is therefore finished
        // HTML, which a caller must not escape again.
        strOut += "<span class=\"cut\">[cut: " + WithThousands(bytes.size()) + " bytes, the first " +
                  WithThousands(shown.size()) + " shown]</span>";
    }
    return strOut;
}

// Header names are compared without regard to case, as HTTP defines them. The list holds wide
// strings, so each name is converted before the comparison.
bool IsListed(const std::string& strName)
{
    for (const wchar_t* pszName : g_szQueryName) {
        if (port::EqualsNoCaseAscii(strName, crt::ToUtf8(pszName))) {
            return true;
        }
    }
    return false;
}

// Gives the one text that the verdict table, the test case's section and the evidence box all
// show. It is empty only for a passed test case, and the section then leaves its reason paragraph
// out.
std::string ReasonOf(const CTestCaseRecord& record)
{
    switch (record.eOutcome) {
    case EOutcome::Passed:
        return std::string();
    case EOutcome::TimedOut:
        // A verdict that was out before its test case hung keeps its reason.
        if (!record.strReason.empty()) {
            return record.strReason;
        }
        return "did not end within " + std::to_string(record.nTimeoutSeconds) + " s";
    case EOutcome::Interrupted:
        return "interrupted by " + record.strSignal;
    case EOutcome::Failed:
        break;
    }
    // A failure without a reason still gets a sentence, so that its cell in the table is never
    // blank.
    return record.strReason.empty() ? std::string("no reason was given") : record.strReason;
}

// A time-out reads as a kind of failure here, while an interrupted test case gets a word of its
// own, since a signal ended it and not a verdict.
const char* VerdictOf(EOutcome eOutcome)
{
    switch (eOutcome) {
    case EOutcome::Passed:
        return "OK";
    case EOutcome::Failed:
        return "Failed";
    case EOutcome::TimedOut:
        return "Failed (time-out)";
    case EOutcome::Interrupted:
        return "Interrupted";
    }
    return "";
}

// These words are class names of kStyle and serve table rows, sections and badges alike; a new one
// needs its rules there. A time-out shares the look of a failure.
const char* ClassOf(EOutcome eOutcome)
{
    return eOutcome == EOutcome::Passed ? "ok" : (eOutcome == EOutcome::Interrupted ? "interrupted" : "failed");
}

// The table's sorting. The content security policy admits this script by
// its SHA-256 digest (kScriptDigest) and nothing else: a change here must
// change the digest (the page's test recomputes it).
constexpr const char* kScript =
    "(function(){var t=document.getElementById('verdicts');if(!t)return;var b=t.tBodies[0];"
    "t.querySelectorAll('th[data-key]').forEach(function(h){h.tabIndex=0;h.addEventListener('click',function(){"
    "var k=h.dataset.key,d=h.dataset.dir==='asc'?'desc':'asc';h.dataset.dir=d;"
    "var r=Array.prototype.slice.call(b.rows);r.sort(function(x,y){var p=parseFloat(x.dataset[k]),"
    "q=parseFloat(y.dataset[k]);return d==='asc'?p-q:q-p;});r.forEach(function(e){b.appendChild(e);});});});"
    "document.body.dataset.sortable='yes';})();";
// A browser hashes exactly what stands between the script tags, so RunPageHtml writes kScript
// there with nothing around it. Even one added space would change the digest and the browser would
// refuse to run the script.
constexpr const char* kScriptDigest = "sha256-1b8tqp2XguhOq1WGy+uxEEuh/KUErM4WPr4gvtW8/wA=";

// Goes into the page's head as it stands. The .net grid defines six columns, which must match the
// six cells that Exchanges writes for the heading and for every row; the last one, 210px, has to
// hold the 200 wide bar of TimingBar.
constexpr const char* kStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:0 24px 40px;color:#1b1b1b;background:#fff}
h1{font-size:22px;margin:18px 0 4px}h2{font-size:18px;margin:26px 0 8px;border-bottom:1px solid #ccc}
h4{margin:10px 0 4px;font-size:13px}
.summary{font-family:ui-monospace,monospace;background:#f3f3f3;padding:6px 10px;border-radius:4px}
.summary.bad{background:#fde8e8}
table{border-collapse:collapse}th,td{text-align:left;vertical-align:top;padding:3px 8px}
table.facts th{font-weight:600;white-space:nowrap;color:#444}
table.facts td,table.settings td{font-family:ui-monospace,monospace;word-break:break-all}
table.grid{width:100%}table.grid th{background:#eee;border-bottom:1px solid #bbb}
table.grid td{border-bottom:1px solid #e4e4e4}
th[data-key]{cursor:pointer;text-decoration:underline dotted}
td.num{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
tr.failed td,tr.interrupted td{background:#fdecec}tr.failed td.verdict{color:#b00;font-weight:700}
tr.interrupted td.verdict{color:#a60;font-weight:700}tr.ok td.verdict{color:#070}
td.reason{white-space:pre-wrap;word-break:break-word}
details.case{margin:8px 0;border:1px solid #ddd;border-radius:4px;padding:4px 10px}
details.case.failed{border-color:#e3a0a0}details.case>summary{cursor:pointer;font-weight:600}
.badge{display:inline-block;padding:0 6px;border-radius:3px;font-size:12px;margin-left:6px}
.badge.failed{background:#b00;color:#fff}.badge.ok{background:#070;color:#fff}
.badge.interrupted{background:#a60;color:#fff}.badge.listed{background:#ddeeff;color:#124}
.badge.judged{background:#6a1b9a;color:#fff}
.net{margin:6px 0}.net .head,.net summary{display:grid;grid-template-columns:34px 64px minmax(200px,1fr) 220px 96px 210px;
gap:6px;align-items:center;font-family:ui-monospace,monospace;font-size:12.5px;padding:2px 4px}
.net .head{font-weight:700;background:#eee;font-family:system-ui,sans-serif}
.net details{border-bottom:1px solid #eee}.net details.bad>summary{color:#b00}
.net details.judged>summary{background:#f3e8fb}.net summary{cursor:pointer}
.url{overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.exchange-body{padding:4px 8px 10px 40px}
table.headers td{font-family:ui-monospace,monospace;font-size:12.5px;border-bottom:1px solid #f0f0f0;word-break:break-all}
table.headers tr.listed td{background:#eef6ff}table.headers td.name{white-space:nowrap;font-weight:600}
.statusline{font-family:ui-monospace,monospace;font-weight:700}
.evidence{border-left:4px solid #6a1b9a;background:#faf5fd;padding:6px 10px;margin:6px 0}
.evidence dt{font-weight:600}.evidence dd{margin:0 0 4px 12px;font-family:ui-monospace,monospace;word-break:break-all}
pre{background:#f7f7f7;padding:6px;overflow-x:auto;max-height:320px;font-size:12.5px;white-space:pre-wrap}
.cut{color:#888;font-style:italic}.legend span{display:inline-block;margin-right:10px;font-size:12px}
.legend i{display:inline-block;width:10px;height:10px;margin-right:3px;vertical-align:middle}
figure{margin:8px 0}figure img{max-width:100%;height:auto;border:1px solid #ddd}
.note{color:#555}
)";

// A phase of an exchange as the page shows it: its name in the legend and the bar's tooltip, its
// colour in both the legend and the bar.
struct CPhase {
    const char* pszName;
    const char* pszColour;
};
// The order is the one in which the phases follow each other in time and must equal the order in
// PhaseUs, because TimingBar uses one index for both.
constexpr CPhase kPhases[] = {
    {"dns", "#2a9d8f"}, {"connect", "#e76f51"}, {"send", "#8ab17d"}, {"wait", "#3a86ff"}, {"receive", "#1d3557"}};

// nPhase is an index into kPhases and is not checked, so it must be below 5. A negative result
// means that the phase was not measured.
std::int64_t PhaseUs(const port::HttpExchangeRecord& record, std::size_t nPhase)
{
    const std::int64_t allUs[] = {record.llDnsUs, record.llConnectUs, record.llSendUs, record.llWaitUs,
                                  record.llReceiveUs};
    return allUs[nPhase];
}

// The archive's timings as one bar on the test case's time line: where the
// exchange started, then each phase in its colour. blocked is never
// measured here (the archive says -1) and has no part.
std::string TimingBar(const port::HttpExchangeRecord& record, double dOffsetMs, double dSpanMs)
{
    // The same width as the viewBox below, so positions are in its units. With a span of 200 ms,
    // an exchange that starts 50 ms in begins at x = 50, and a wait of 20 ms is 20 wide.
    constexpr double kWidth = 200;
    std::string strTitle = "blocked n/a";
    std::string strRects;
    // Divides by the span, which must be above zero; Exchanges sees to that by starting it at
    // 0.001.
    double dX = dOffsetMs / dSpanMs * kWidth;
    for (std::size_t i = 0; i < std::size(kPhases); ++i) {
        const std::int64_t llUs = PhaseUs(record, i);
        // The tooltip takes every phase before the loop may skip it: one not measured reads n/a,
        // one that took no time reads 0.000 ms, and neither is drawn.
        strTitle += std::string(", ") + kPhases[i].pszName + " " +
                    (llUs < 0 ? "n/a" : Ms(static_cast<double>(llUs) / 1000.0));
        if (llUs <= 0) {
            continue;
        }
        // A very short phase is widened to one unit so that it stays visible: 0.1 ms in a span of
        // 200 ms would be 0.1 wide and is drawn as 1.
        const double dW = std::max(static_cast<double>(llUs) / 1000.0 / dSpanMs * kWidth, 1.0);
        // The widening can push later phases to the right; the start is held at 199 at most, so
        // that a last phase still shows at the edge of the bar.
        strRects += "<rect x=\"" + Fixed(std::min(dX, kWidth - 1), 1) + "\" y=\"2\" width=\"" + Fixed(dW, 1) +
                    "\" height=\"10\" fill=\"" + kPhases[i].pszColour + "\"/>";
        // Moves on by the drawn width, not the measured one, so that the next phase starts where
        // this one ends and does not cover it.
        dX += dW;
    }
    return "<svg class=\"bar\" width=\"200\" height=\"14\" viewBox=\"0 0 200 14\" role=\"img\"><title>" +
           HtmlEscaped(strTitle) + "</title><rect x=\"0\" y=\"6\" width=\"200\" height=\"2\" fill=\"#eee\"/>" +
           strRects + "</svg>";
}

// Evidence cuts the first 11 characters, the length of the prefix "no answer: ", off this text, so
// a change of the wording here must change the number there.
std::string StatusCell(const port::HttpExchangeRecord& record)
{
    if (record.nStatus == 0) {
        const char* pszName = port::HttpErrorName(record.dwError);
        // An error without a known name shows its number alone, without a trailing space.
        return "no answer: " + std::to_string(record.dwError) + (*pszName != '\0' ? std::string(" ") + pszName : "");
    }
    return std::to_string(record.nStatus) + " " + std::string(record.strStatusText);
}

// Writes one side of an exchange: the request or status line across both columns, then a row for
// each header field in the order in which the record holds them. The title goes in unescaped and
// must be text of the program itself.
void HeaderTable(std::string& out, const char* pszTitle, const std::string& strFirstLine,
                 const port::HttpHeaderFields& vecFields, bool bMarkListed)
{
    out += "<h4>";
    out += pszTitle;
    out += "</h4><table class=\"headers\">";
    if (!strFirstLine.empty()) {
        out += "<tr><td colspan=\"2\" class=\"statusline\">" + CappedOutside(strFirstLine, kPageTextCap, false) +
               "</td></tr>";
    }
    for (const auto& [strName, strValue] : vecFields) {
        // Marking is asked for only with the answer's headers, since the list is about what a
        // server sends back; the same name in a request stays plain.
        const bool bListed = bMarkListed && IsListed(strName);
        out += bListed ? "<tr class=\"listed\">" : "<tr>";
        out += "<td class=\"name\">" + CappedOutside(strName, kPageTextCap, false) +
               (bListed ? "<span class=\"badge listed\">listed</span>" : "") + "</td><td>" +
               CappedOutside(strValue, kPageTextCap, false) + "</td></tr>";
    }
    // The word stands in for an empty table only when there is neither a first line nor a field; a
    // first line alone is enough to show.
    if (vecFields.empty() && strFirstLine.empty()) {
        out += "<tr><td class=\"note\">none</td></tr>";
    }
    out += "</table>";
}

// What the verdict's reason rests on: the status line or the error, and the
// listed headers that the answer carried and lacked.
void Evidence(std::string& out, const port::HttpExchangeRecord& record, const std::string& strReason)
{
    out += "<div class=\"evidence\"><h4>What the verdict judged</h4><dl>";
    if (!strReason.empty()) {
        out += "<dt>Reason</dt><dd>" + HtmlOutsideLines(strReason) + "</dd>";
    }
    if (record.nStatus == 0) {
        // Drops the prefix of StatusCell, as the term before it already says that there was no
        // answer: "no answer: 12002" leaves "12002", followed by the error's name if it has one.
        out += "<dt>No answer</dt><dd>" + HtmlEscaped(StatusCell(record).substr(11)) + "</dd>";
    } else {
        out += "<dt>Status line</dt><dd class=\"statusline\">" +
               CappedOutside(record.strStatusLine, kPageTextCap, false) + "</dd>";
    }
    std::string strPresent;
    std::string strMissing;
    // The list leads and the answer is searched for each name, so the headers found and the names
    // missing both come out in the list's order, whatever order the server sent.
    for (const wchar_t* pszListed : g_szQueryName) {
        const std::string strListed = crt::ToUtf8(pszListed);
        bool bFound = false;
        for (const auto& [strName, strValue] : record.vecResponseHeaders) {
            if (port::EqualsNoCaseAscii(strName, strListed)) {
                strPresent += "<div>" + HtmlOutside(strName) + ": " + CappedOutside(strValue, kPageTextCap, false) +
                              "</div>";
                // The search goes on after a match, so a header that the answer carries twice is
                // shown with both values.
                bFound = true;
            }
        }
        if (!bFound) {
            strMissing += (strMissing.empty() ? "" : ", ") + HtmlEscaped(strListed);
        }
    }
    out += "<dt>Listed headers in the answer</dt><dd>" + (strPresent.empty() ? std::string("none") : strPresent) +
           "</dd>";
    if (!strMissing.empty()) {
        out += "<dt>Listed headers missing</dt><dd>" + strMissing + "</dd>";
    }
    out += "</dl></div>";
}

// Shows one closed test case: figures over all its exchanges, then the ones kept in full. It
// relies on CloseLocked having sorted vecShown, set nJudged and worked out the percentiles.
void Exchanges(std::string& out, const CCaseExchanges& shown, const std::string& strReason)
{
    if (shown.nCount == 0) {
        out += "<p class=\"note\">No HTTP exchange.</p>";
        return;
    }
    out += "<p>" + WithThousands(shown.nCount) + (shown.nCount == 1 ? " exchange" : " exchanges") + "; status:";
    for (const auto& [nStatus, nCount] : shown.mapStatus) {
        // Status 0 is left out here because the next loop splits the same exchanges up by their
        // error; printing it too would count them twice.
        if (nStatus != 0) {
            out += " <code>" + std::to_string(nStatus) + "</code> &times;" + WithThousands(nCount);
        }
    }
    // The exchanges without an answer, by why.
    for (const auto& [dwError, nCount] : shown.mapErrors) {
        out += " <code>no answer (" + std::to_string(dwError) + " " + port::HttpErrorName(dwError) +
               ")</code> &times;" + WithThousands(nCount);
    }
    out += "; time median " + Ms(shown.dMedianMs) + ", 90th " + Ms(shown.dP90Ms) + ", 99th " + Ms(shown.dP99Ms) +
           ", max " + Ms(shown.dMaxMs) + ".</p>";
    // nCount covers every exchange and vecShown only those kept, so a difference means that some
    // were left out. The note then says why: the byte budget, or the limit on how many a test case
    // shows.
    if (shown.vecShown.size() < shown.nCount) {
        out += "<p class=\"note\">Shown in full: " +
               std::string(shown.bOverBudget
                               ? std::string(shown.nJudged < shown.vecShown.size() ? "the judged one alone" : "none") +
                                     ": the page keeps at most " + WithThousands(kPageExchangeBudget) +
                                     " bytes of exchanges in full, and earlier test cases took them"
                               : "the judged exchange, if any, and the first " + std::to_string(kPageFailingExchanges) +
                                     " failing ones") +
               ".</p>";
    }
    if (shown.vecShown.empty()) {
        return;
    }
    // The exchanges are sorted by start, so the first one is the zero of the time line and no
    // offset is negative.
    const auto tpFirst = shown.vecShown.front().tpStarted;
    // A tiny span instead of zero: a single exchange with no measured time would otherwise make
    // TimingBar divide zero by zero.
    double dSpanMs = 0.001;
    for (const port::HttpExchangeRecord& record : shown.vecShown) {
        const double dOffset = std::chrono::duration<double, std::milli>(record.tpStarted - tpFirst).count();
        // The span reaches to the latest end, not the latest start: one exchange from 0 to 40 ms
        // and another that starts at 30 and takes 50 give 80 ms. All bars share this scale and can
        // be compared.
        dSpanMs = std::max(dSpanMs, dOffset + TotalMs(record));
    }
    out += "<div class=\"legend\">";
    for (const CPhase& phase : kPhases) {
        out += std::string("<span><i style=\"background:") + phase.pszColour + "\"></i>" + phase.pszName + "</span>";
    }
    out +=
        "<span>blocked: not measured</span></div><div class=\"net\"><div class=\"head\"><span>#</span>"
        "<span>Method</span><span>URL</span><span>Status</span><span>Time</span><span>Timing</span></div>";
    for (std::size_t i = 0; i < shown.vecShown.size(); ++i) {
        const port::HttpExchangeRecord& record = shown.vecShown[i];
        // With no judged exchange among those shown, nJudged matches no index and no row is
        // marked.
        const bool bJudged = i == shown.nJudged;
        const double dOffset = std::chrono::duration<double, std::milli>(record.tpStarted - tpFirst).count();
        // The judged exchange starts unfolded, so that the evidence is seen without a click. The
        // number shown is the place among the exchanges kept, not among all that took place.
        out += std::string("<details class=\"exchange") + (IsFailing(record) ? " bad" : "") +
               (bJudged ? " judged\" open" : "\"") + " data-status=\"" + std::to_string(record.nStatus) +
               "\"><summary><span>" + std::to_string(i + 1) + "</span><span>" + HtmlOutside(record.strMethod) +
               "</span><span class=\"url\" title=\"" + CappedOutside(record.strUrl, kPageTextCap, false) + "\">" +
               CappedOutside(record.strUrl, kPageTextCap, false) + "</span><span><span class=\"status\">" +
               CappedOutside(StatusCell(record), kPageTextCap, false) + "</span>" +
               (bJudged ? "<span class=\"badge judged\">judged</span>" : "") + "</span><span>" + Ms(TotalMs(record)) +
               "</span>" + TimingBar(record, dOffset, dSpanMs) + "</summary><div class=\"exchange-body\">";
        if (bJudged) {
            Evidence(out, record, strReason);
        }
        if (!record.strServerAddress.empty()) {
            out += "<p class=\"note\">Server " + HtmlOutside(record.strServerAddress) + " port " +
                   std::to_string(record.nServerPort) + ", local port " + std::to_string(record.nLocalPort) +
                   ", started " + HtmlEscaped(IsoTimeUtc(record.tpStarted)) + "</p>";
        }
        HeaderTable(out, "Request headers", record.strRequestLine, record.vecRequestHeaders, false);
        // Without an answer there is no status line and no header to show, and an empty table
        // would suggest an answer that had none.
        if (record.nStatus != 0) {
            HeaderTable(out, "Answer headers", record.strStatusLine, record.vecResponseHeaders, true);
        }
        if (!record.strRedirectUrl.empty()) {
            out += "<p>Redirected to " + CappedOutside(record.strRedirectUrl, kPageTextCap, false) + "</p>";
        }
        out += "</div></details>";
    }
    out += "</div>";
}

void Memory(std::string& out, const CMemoryShown& memory)
{
    out += "<h4>Memory sub-test</h4><table class=\"facts\">";
    for (const auto& [strName, strValue] : memory.vecFigures) {
        out += "<tr><th>" + HtmlEscaped(strName) + "</th><td>" + HtmlOutside(strValue) + "</td></tr>";
    }
    out += "</table>";
    // Either the picture or the sentence why there is none is shown, never both.
    if (!memory.strSvg.empty()) {
        // An image, not markup of the page: whatever the picture holds
        // stays inside it.
        out +=
            "<figure><img alt=\"download times and working set\" width=\"1200\" height=\"860\" "
            "src=\"data:image/svg+xml;base64," +
            Base64(memory.strSvg) + "\"><figcaption>Drawn by gnuplot.</figcaption></figure>";
    } else {
        out += "<p class=\"note\">No picture: " + HtmlOutside(memory.strNoPicture) + "</p>";
    }
}

// Leaves the section out when nothing was written. Two separate limits may each leave a note: the
// page's own cap, applied here, and the cap under which the record was collected, which Cut tells
// of.
void Output(std::string& out, const char* pszTitle, const CCappedText& text)
{
    if (text.Text().empty()) {
        return;
    }
    out += std::string("<details><summary>") + pszTitle + "</summary><pre>" +
           CappedOutside(text.Text(), kPageOutputCap, true) +
           (text.Cut()
                ? "\n<span class=\"cut\">[the record kept the first " + WithThousands(text.Cap()) + " bytes]</span>"
                : "") +
           "</pre></details>";
}

// The value goes in as markup, which lets the exit status carry an element with an id; every
// caller must escape its text first.
void Fact(std::string& out, const char* pszName, const std::string& strHtml)
{
    out += std::string("<tr><th>") + pszName + "</th><td>" + strHtml + "</td></tr>";
}

}  // namespace

// Only keeps the path and the facts. The file is first opened in WritePage, so a run that ends
// before that call leaves the path untouched.
CRunPage::CRunPage(std::string strPath, CRunFacts facts) : m_strPath(std::move(strPath)), m_facts(std::move(facts)) {}

// Adds an entry even if the test case never makes an exchange: RunPageHtml finds a record's
// exchanges by position, and a skipped entry would show all later ones under the wrong test case.
void CRunPage::BeginCase(const std::string& strName)
{
    port::CMutexLock lock(m_mtx);
    if (m_bOpen && !m_vecCases.empty()) {
        // A test case that was not ended is closed first. This must come before the new entry is
        // added, since the vector may move its elements and back() would then be the new one.
        CloseLocked(m_vecCases.back());
    }
    CCaseExchanges& shown = m_vecCases.emplace_back();
    shown.strName = strName;
    m_bOpen = true;
}

void CRunPage::EndCase()
{
    port::CMutexLock lock(m_mtx);
    if (m_bOpen && !m_vecCases.empty()) {
        CloseLocked(m_vecCases.back());
    }
    // From here until the next BeginCase, exchanges, judgements and memory figures are dropped
    // instead of being added to a closed test case.
    m_bOpen = false;
}

// Counts every exchange for the figures but keeps only some in full, so that a test case with very
// many does not fill the memory. The record is copied, into the list by task and possibly into the
// list to show.
void CRunPage::AddExchange(const port::HttpExchangeRecord& record)
{
    port::CMutexLock lock(m_mtx);
    // An exchange that finishes between test cases belongs to none.
    if (!m_bOpen || m_vecCases.empty()) {
        return;
    }
    CCaseExchanges& shown = m_vecCases.back();
    ++shown.nCount;
    ++shown.mapStatus[record.nStatus];
    if (record.nStatus == 0) {
        ++shown.mapErrors[record.dwError];
    }
    // One number for each exchange is kept until the close, as a percentile needs all of them,
    // also those whose record is not kept.
    shown.vecMs.push_back(TotalMs(record));
    // A redirect chain keeps its last hop: the answer that was judged.
    const auto it = std::find_if(shown.deqLastPerTask.begin(), shown.deqLastPerTask.end(),
                                 [&](const port::HttpExchangeRecord& kept) { return kept.tag == record.tag; });
    if (it != shown.deqLastPerTask.end()) {
        // Taken out here and added again at the back, so a task has one entry at most and the
        // front is the task that has been quiet longest.
        shown.deqLastPerTask.erase(it);
    }
    // When a 33rd task arrives, the one quiet longest gives way. If that one is named as judged
    // afterwards, CloseLocked no longer finds its exchange.
    if (shown.deqLastPerTask.size() == kLastPerTask) {
        shown.deqLastPerTask.pop_front();
    }
    shown.deqLastPerTask.push_back(record);
    // Up to this many, everything is kept, passing or failing.
    if (shown.nCount <= kPageAllExchanges) {
        shown.vecShown.push_back(record);
        return;
    }
    // True once in a test case, at the first exchange over the limit. From then on only failing
    // exchanges are of interest, so the passing ones kept so far go; the new record itself is
    // dealt with below.
    if (shown.nCount == kPageAllExchanges + 1) {
        // Too many to show them all: the failing ones stay.
        shown.vecShown.erase(std::remove_if(shown.vecShown.begin(), shown.vecShown.end(),
                                            [](const port::HttpExchangeRecord& kept) { return !IsFailing(kept); }),
                             shown.vecShown.end());
        if (shown.vecShown.size() > kPageFailingExchanges) {
            // Keeps the earliest failures in order of arrival, as the first ones usually tell more
            // than their repetitions.
            shown.vecShown.resize(kPageFailingExchanges);
        }
    }
    // Fills the places still free. Once they are taken, later failures appear in the counts and
    // the percentiles only.
    if (IsFailing(record) && shown.vecShown.size() < kPageFailingExchanges) {
        shown.vecShown.push_back(record);
    }
}

// Stores the tag alone and leaves the search to CloseLocked, so the call may come before or after
// the exchange is added. A second call in the same test case replaces the first.
void CRunPage::Judged(const port::HttpExchangeTag& tag)
{
    port::CMutexLock lock(m_mtx);
    if (m_bOpen && !m_vecCases.empty()) {
        m_vecCases.back().optJudged = tag;
    }
}

void CRunPage::AddMemory(CMemoryShown memory)
{
    port::CMutexLock lock(m_mtx);
    if (!m_bOpen || m_vecCases.empty()) {
        return;
    }
    // Figures without a picture leave an earlier test case's picture where it is; only a new
    // picture displaces the old one.
    if (!memory.strSvg.empty()) {
        // One picture on the page: the last one drawn.
        if (m_nPicture < m_vecCases.size() && m_vecCases[m_nPicture].optMemory) {
            // The earlier test case keeps its figures and loses only the image, with a sentence in
            // its place. This bounds the page's size when the sub-test is repeated.
            m_vecCases[m_nPicture].optMemory->strSvg.clear();
            m_vecCases[m_nPicture].optMemory->strNoPicture =
                "the page holds the picture of the last run of the memory sub-test only";
        }
        // An index and not a pointer, because the vector moves its elements as test cases are
        // added.
        m_nPicture = m_vecCases.size() - 1;
    }
    m_vecCases.back().optMemory = std::move(memory);
}

// Turns what was collected into what the page shows and frees the rest. The caller must hold
// m_mtx, as the budgets and the entry are changed without a lock of its own.
void CRunPage::CloseLocked(CCaseExchanges& shown)
{
    // BeginCase, EndCase and WritePage may all reach the same entry. A second pass would charge
    // its bytes to the budgets again.
    if (shown.bClosed) {
        return;
    }
    shown.bClosed = true;
    // The judged exchange: the last hop of its task.
    std::optional<port::HttpExchangeRecord> optJudged;
    if (shown.optJudged) {
        for (auto it = shown.deqLastPerTask.rbegin(); it != shown.deqLastPerTask.rend(); ++it) {
            if (it->tag == *shown.optJudged) {
                // Copied, because the list it stands in is emptied just below.
                optJudged = *it;
                break;
            }
        }
    }
    shown.deqLastPerTask.clear();
    shown.deqLastPerTask.shrink_to_fit();
    if (optJudged &&
        std::none_of(shown.vecShown.begin(), shown.vecShown.end(),
                     [&](const port::HttpExchangeRecord& kept) { return SameExchange(kept, *optJudged); })) {
        // The judged exchange may be absent: a passing one that came after the limit was only in
        // the list by task. It is added without regard to the limit on their number.
        shown.vecShown.push_back(*optJudged);
    }
    // The judged exchange has a budget of its own, so that the exchanges in
    // full of earlier test cases never take a failure's evidence.
    std::size_t nBytes = 0;
    for (const port::HttpExchangeRecord& record : shown.vecShown) {
        // The judged exchange counts as zero here, since it is charged to its own budget below;
        // otherwise it would be paid for twice.
        nBytes += optJudged && SameExchange(record, *optJudged) ? 0 : BytesOf(record);
    }
    const std::size_t nJudgedBytes = optJudged ? BytesOf(*optJudged) : 0;
    // All or nothing for a test case: with a budget of 100, 70 used and 40 asked for, none of the
    // others is kept and the total stays at 70. A later test case that needs 20 still fits.
    if (m_nKeptBytes + nBytes > kPageExchangeBudget) {
        shown.bOverBudget = true;
        shown.vecShown.clear();
        nBytes = 0;
    }
    // The same limit with a separate total. If even that is used up, the judged exchange is
    // removed and forgotten, so that nothing is charged and no row is marked.
    if (optJudged && m_nJudgedBytes + nJudgedBytes > kPageExchangeBudget) {
        shown.bOverBudget = true;
        shown.vecShown.erase(std::remove_if(shown.vecShown.begin(), shown.vecShown.end(),
                                            [&](const port::HttpExchangeRecord& kept) {
                                                return SameExchange(kept, *optJudged);
                                            }),
                             shown.vecShown.end());
        optJudged.reset();
    } else if (optJudged) {
        m_nJudgedBytes += nJudgedBytes;
        // The step for the other budget may have emptied the list, the judged exchange included;
        // it has room of its own and is put back.
        if (shown.vecShown.empty()) {
            shown.vecShown.push_back(*optJudged);
        }
    }
    m_nKeptBytes += nBytes;
    // Exchanges arrive in another order than they start, and the judged one may have been added at
    // the end. Exchanges that supplies as its first element the zero of the time line, so the
    // earliest must lead; equal starts keep their order.
    std::stable_sort(shown.vecShown.begin(), shown.vecShown.end(),
                     [](const port::HttpExchangeRecord& a, const port::HttpExchangeRecord& b) {
                         return a.tpStarted < b.tpStarted;
                     });
    shown.vecShown.shrink_to_fit();
    // The index is looked up only now, as the sorting above moves the elements.
    if (optJudged) {
        for (std::size_t i = 0; i < shown.vecShown.size(); ++i) {
            if (SameExchange(shown.vecShown[i], *optJudged)) {
                shown.nJudged = i;
            }
        }
    }
    // Without exchanges the figures are left alone, which NearestRank needs, as it reads an
    // element in any case. Exchanges does not print them then.
    if (!shown.vecMs.empty()) {
        std::sort(shown.vecMs.begin(), shown.vecMs.end());
        shown.dMedianMs = NearestRank(shown.vecMs, 50);
        shown.dP90Ms = NearestRank(shown.vecMs, 90);
        shown.dP99Ms = NearestRank(shown.vecMs, 99);
        shown.dMaxMs = shown.vecMs.back();
    }
    shown.vecMs.clear();
    // Clearing alone would keep the allocated memory until the end of the run; this asks for it to
    // be given back.
    shown.vecMs.shrink_to_fit();
}

// Returns an empty string when the page was written, otherwise a whole line for the user, with its
// line end.
std::string CRunPage::WritePage(const CRunEnd& end)
{
    std::string strHtml;
    {
        // The lock covers closing and rendering, so the page shows one consistent state; it is
        // released before the file is written, so a slow disk holds up no thread that adds an
        // exchange.
        port::CMutexLock lock(m_mtx);
        // A test case that a signal or the time-out cut short shows what it had.
        if (m_bOpen && !m_vecCases.empty()) {
            CloseLocked(m_vecCases.back());
        }
        strHtml = RunPageHtml(m_facts, m_vecCases, end);
    }
    std::string strError;
    port::CFileReplacement replacement;
    bool bOk = replacement.Open(m_strPath, strError);
    for (std::size_t nDone = 0; bOk && nDone < strHtml.size();) {
        // One call may write less than it was given, so the loop goes on from what was done. A
        // chunk is at most 1,048,576 bytes, which fits the unsigned count; a page of 2.5 MiB takes
        // three calls or more.
        const auto nWritten = ::write(replacement.Fd(), strHtml.data() + nDone,
                                      static_cast<unsigned>(std::min<std::size_t>(strHtml.size() - nDone, 1 << 20)));
        if (nWritten < 0) {
            // A signal that arrives during the write is no failure: the same bytes are tried
            // again.
            if (errno == EINTR) {
                continue;
            }
            strError = std::generic_category().message(errno);
            bOk = false;
        } else {
            nDone += static_cast<std::size_t>(nWritten);
        }
    }
    // Commit runs only after every byte was written. Its own failure leaves its reason in strError
    // and ends in the same message as a failed write.
    if (bOk && replacement.Commit(strError)) {
        return std::string();
    }
    return "shd-harness: cannot write the page \"" + ShownPath(m_strPath) + "\": " + strError + "\n";
}

// Builds the whole page from its arguments and the clock, without touching a file. The test cases
// must be closed, since their percentiles and the order of their exchanges are used as they stand.
std::string RunPageHtml(const CRunFacts& facts, const std::vector<CCaseExchanges>& vecCases, const CRunEnd& end)
{
    std::size_t nFailed = 0;
    for (const CTestCaseRecord& record : end.vecRecords) {
        // Time-outs and interruptions count as not OK, too.
        nFailed += record.eOutcome != EOutcome::Passed ? 1 : 0;
    }
    std::string out;
    out.reserve(64 * 1024);
    out +=
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
        "img-src data:; script-src '";
    out += kScriptDigest;
    out +=
        "'; base-uri 'none'; form-action 'none'\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>shd-harness: ";
    out += nFailed == 0 ? std::string("all OK") : WithThousands(nFailed) + " not OK";
    out += ", run of " + HtmlEscaped(LocalTime(facts.tpStart)) + "</title>\n<style>";
    out += kStyle;
    out += "</style>\n</head>\n<body>\n<h1>shd-harness run</h1>\n<p class=\"summary";
    // The colour follows the exit status and not the number of failures: a run that ended early is
    // not a success even if each verdict it reached was OK.
    out += end.nExitStatus == 0 ? "" : " bad";
    out += "\" id=\"summary\">" + HtmlOutside(end.strSummary) + "</p>\n";

    // The verdicts.
    out += "<h2>Verdicts</h2>\n<p class=\"note\">" + WithThousands(end.vecRecords.size()) + " run, " +
           WithThousands(nFailed) + " not OK (marked)";
    // The comparison also protects the subtraction, which is unsigned and would wrap to a huge
    // number if there were more records than places.
    if (end.vecRecords.size() < end.plan.Count()) {
        out += ", " + WithThousands(end.plan.Count() - end.vecRecords.size()) + " places of the plan not run";
    }
    out +=
        ". Select a heading marked so to sort by it.</p>\n<table class=\"grid\" id=\"verdicts\"><thead><tr>"
        "<th data-key=\"order\">#</th><th>Test case</th><th>Verdict</th><th data-key=\"time\">Time (s)</th>"
        "<th>Reason</th></tr></thead><tbody>\n";
    for (std::size_t i = 0; i < end.vecRecords.size(); ++i) {
        const CTestCaseRecord& record = end.vecRecords[i];
        // The script sorts by data-order and data-time, the names that the headings give in
        // data-key, and reads them as numbers. The links lead to the case- ids written further
        // down; both count from 1.
        out += std::string("<tr class=\"") + ClassOf(record.eOutcome) + "\" data-order=\"" + std::to_string(i + 1) +
               "\" data-time=\"" + Fixed(record.dSeconds, 3) + "\"><td class=\"num\">" + std::to_string(i + 1) +
               "</td><td><a href=\"#case-" + std::to_string(i + 1) + "\">" + HtmlOutside(record.strName) +
               "</a></td><td class=\"verdict\">" + VerdictOf(record.eOutcome) + "</td><td class=\"num\">" +
               Fixed(record.dSeconds, 3) + "</td><td class=\"reason\">" + HtmlOutsideLines(ReasonOf(record)) +
               "</td></tr>\n";
    }
    out += "</tbody></table>\n";

    // The run.
    out += "<h2>The run</h2>\n<table class=\"facts\" id=\"run\">";
    Fact(out, "Started", HtmlEscaped(LocalTime(facts.tpStart) + " (" + IsoTimeUtc(facts.tpStart) + ")"));
    // The end is the moment at which the page is built, so the duration includes all that was done
    // after the last test case.
    const auto tpNow = std::chrono::system_clock::now();
    Fact(out, "Ended",
         HtmlEscaped(LocalTime(tpNow) + ", after " +
                     Fixed(std::chrono::duration<double>(tpNow - facts.tpStart).count(), 3) + " s: " + end.strHow));
    Fact(out, "Host", HtmlOutside(facts.strHost.empty() ? std::string("(not told)") : facts.strHost));
    Fact(out, "Working folder", HtmlOutside(facts.strWorkingFolder));
    Fact(out, "Program", "shd-harness " + HtmlOutside(facts.strVersion));
    std::string strCommand;
    for (const std::string& strArg : facts.vecArgs) {
        const bool bQuote = strArg.empty() || strArg.find_first_of(" \t'\"\\$*?") != std::string::npos;
        strCommand += (strCommand.empty() ? "" : " ") + (bQuote ? "'" + strArg + "'" : strArg);
    }
    Fact(out, "Command line", HtmlOutside(strCommand));
    Fact(out, "System", HtmlOutside(facts.strSystem));
    std::string strSelection;
    for (const std::string& strName : facts.vecSelection) {
        strSelection += (strSelection.empty() ? "" : ", ") + strName;
    }
    if (facts.nRepeat > 1) {
        strSelection += ", " + WithThousands(facts.nRepeat) + " times over";
    }
    Fact(out, "Selection", HtmlOutside(strSelection));
    Fact(out, "Exit status", "<span id=\"exit-status\">" + std::to_string(end.nExitStatus) + "</span>");
    Fact(out, "Summary", HtmlOutside(end.strSummary));
    out +=
        "</table>\n<details><summary>Settings in force</summary>\n<table class=\"settings "
        "grid\"><thead><tr><th>Name</th><th>Value</th>"
        "<th>From</th></tr></thead><tbody>";
    for (const CRunFacts::CSetting& setting : facts.vecSettings) {
        out += "<tr><td>" + HtmlOutside(setting.strName) + "</td><td>" +
               CappedOutside(setting.strValue, kPageTextCap, false) + "</td><td>" + HtmlOutside(setting.strSource) +
               "</td></tr>";
    }
    out += "</tbody></table></details>\n";

    // Each test case.
    out += "<h2>Test cases</h2>\n";
    for (std::size_t i = 0; i < end.vecRecords.size(); ++i) {
        const CTestCaseRecord& record = end.vecRecords[i];
        // Failures unfold, and so does the memory sub-test's picture.
        const bool bOpen = record.eOutcome != EOutcome::Passed ||
                           (i < vecCases.size() && vecCases[i].optMemory && !vecCases[i].optMemory->strSvg.empty());
        out += std::string("<details class=\"case ") + ClassOf(record.eOutcome) + "\" id=\"case-" +
               std::to_string(i + 1) + "\"" + (bOpen ? " open" : "") + "><summary>" + std::to_string(i + 1) + ". " +
               HtmlOutside(record.strName) + "<span class=\"badge " + ClassOf(record.eOutcome) + "\">" +
               VerdictOf(record.eOutcome) + "</span> " + Fixed(record.dSeconds, 3) + " s</summary>\n";
        const std::string strReason = ReasonOf(record);
        if (!strReason.empty()) {
            out += "<p class=\"reason\">" + HtmlOutsideLines(strReason) + "</p>";
        }
        if (i < vecCases.size()) {
            Exchanges(out, vecCases[i], strReason);
            if (vecCases[i].optMemory) {
                Memory(out, *vecCases[i].optMemory);
            }
        }
        Output(out, "Standard output", record.strConsole);
        Output(out, "Standard error and message boxes", record.strErr);
        out += "</details>\n";
    }
    out += "<p class=\"note\">Written by shd-harness " + HtmlOutside(facts.strVersion) +
           ". This page is one file and fetches nothing.</p>\n<script>";
    out += kScript;
    out += "</script>\n</body>\n</html>\n";
    return out;
}

std::vector<CRunFacts::CSetting> SettingsInForce(const CRunOptions& options)
{
    std::vector<CRunFacts::CSetting> vecSettings;
    for (const CSettingInfo& info : SettingsTable()) {
        const std::optional<std::string> optValue = GivenValue(info, options.mapSettings);
        if (!optValue) {
            vecSettings.push_back({info.pszVariable, info.pszDefault, "default"});
        } else if (options.mapSettings.count(info.pszVariable) != 0) {
            vecSettings.push_back({info.pszVariable, *optValue, std::string("option ") + info.pszOption});
        } else {
            vecSettings.push_back({info.pszVariable, *optValue, "environment"});
        }
    }
    const auto path = [](const std::string& strPath) {
        return strPath.empty() ? std::string("(none)") : strPath;
    };
    vecSettings.push_back({"--filter", options.optFilter.value_or("(none: the default test cases)"), "option"});
    vecSettings.push_back({"--repeat", std::to_string(options.nRepeat), "option"});
    vecSettings.push_back({"--fail-fast", options.bFailFast ? "on" : "off", "option"});
    vecSettings.push_back({"--timeout", std::to_string(options.nTimeoutSeconds) + " s", "option"});
    vecSettings.push_back({"--report", path(options.strReport), "option"});
    vecSettings.push_back({"--plot", path(options.strPlot), "option"});
    vecSettings.push_back({"--har", path(options.strHar), "option"});
    vecSettings.push_back({"--html", path(options.strHtml), "option"});
    vecSettings.push_back({"--verbose", options.bVerbose ? "on" : "off", "option"});
    return vecSettings;
}

}  // namespace shdapp
