#include "MemoryPlot.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <string_view>
#include <system_error>

#include "port/ascii.h"
#include "port/child_process.h"
#include "port/errno_text.h"
#include "port/escape.h"
#include "port/replace_file.h"
#include "port/scratch_file.h"

namespace shdapp {

namespace {
namespace fs = std::filesystem;
using port::ErrnoText;

DWORD NearestRank(const std::vector<DWORD>& vecSorted, unsigned nPercent)
{
    // ceil(p/100 * n), in whole numbers so that 90 % of 1000 is exactly 900.
    const std::size_t nRank = (vecSorted.size() * nPercent + 99) / 100;
    return vecSorted[std::max<std::size_t>(nRank, 1) - 1];
}

// A gnuplot single-quoted string takes every character as it is but the
// quote, which is doubled; control characters are made visible first, so
// that a title cannot end the script's line.
std::string GnuplotQuoted(const std::string& strText)
{
    std::string strOut = "'";
    for (const char c : port::EscapeOutsideText(strText)) {
        strOut += c;
        if (c == '\'') {
            strOut += '\'';
        }
    }
    return strOut + "'";
}

// The first line gnuplot said on standard error: the reason it gives. It is
// text from outside: escaped, and cut short.
std::string FirstLine(const std::string& strText)
{
    constexpr std::size_t kMaxReason = 300;
    std::size_t nStart = strText.find_first_not_of("\r\n \t");
    if (nStart == std::string::npos) {
        return std::string();
    }
    const std::size_t nEnd = strText.find_first_of("\r\n", nStart);
    std::string strLine = strText.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
    const bool bCut = strLine.size() > kMaxReason;
    if (bCut) {
        strLine.resize(kMaxReason);
    }
    return port::EscapeOutsideText(strLine) + (bCut ? "..." : "");
}

std::string Seconds(std::chrono::milliseconds limit)
{
    const auto llMs = static_cast<long long>(limit.count());
    return llMs % 1000 == 0 ? std::to_string(llMs / 1000) + " s" : std::to_string(llMs) + " ms";
}

// gnuplot's verdict on its drawing, from how it ended and what it said.
bool Judge(int nStatus, bool bScriptTaken, int nWriteErrno, const std::string& strStderr, std::string& strError)
{
    const bool bExited = port::ExitedNormally(nStatus);
    if (bExited && port::ExitCodeOf(nStatus) == 0 && bScriptTaken) {
        return true;
    }
    if (port::EndingSignalOf(nStatus) != 0) {
        strError = "gnuplot ended by signal " + std::to_string(port::EndingSignalOf(nStatus));
    } else if (bExited && port::ExitCodeOf(nStatus) != 0) {
        strError = "gnuplot ended with status " + std::to_string(port::ExitCodeOf(nStatus));
    } else {
        strError = "gnuplot did not take its script: " + ErrnoText(nWriteErrno);
    }
    const std::string strWhy = FirstLine(strStderr);
    if (!strWhy.empty()) {
        strError += ": " + strWhy;
    }
    return false;
}

// Runs gnuplot with the script on its standard input and its standard output
// going to fdOut, within the limit and until the stop (port::RunChild), and
// gives its verdict.
bool RunGnuplot(const std::string& strGnuplot, const std::string& strScript, int fdOut, std::chrono::milliseconds limit,
                CDrawingStop* pStop, std::string& strError)
{
    port::CChildRun run;
    run.strProgram = strGnuplot;
    run.strArg0 = "gnuplot";
    run.strInput = strScript;
    run.fdOut = fdOut;
    run.limit = limit;
    run.pStop = pStop;
    const port::CChildRunResult result = port::RunChild(run);
    switch (result.eEnd) {
    case port::CChildRunResult::EEnd::kEnded:
        return Judge(result.nStatus, result.bInputTaken, result.nWriteErrno, result.strErrors, strError);
    case port::CChildRunResult::EEnd::kTimedOut: {
        strError = "gnuplot did not finish within " + Seconds(limit) + ": it was ended with what it had started";
        const std::string strWhy = FirstLine(result.strErrors);
        if (!strWhy.empty()) {
            strError += "; it said: " + strWhy;
        }
        return false;
    }
    case port::CChildRunResult::EEnd::kStopped:
        strError = "the run was stopped while gnuplot drew: gnuplot was ended";
        return false;
    case port::CChildRunResult::EEnd::kStoppedBeforeStart:
        strError = "the run was stopped before gnuplot started";
        return false;
    case port::CChildRunResult::EEnd::kFailed:
        break;
    }
    strError = result.strError;
    return false;
}

// The tics of a log time axis from dwFromUs to dwToUs: 1, 2 and 5 of every
// decade between, so that the axis reads without counting minor marks.
std::string LogAxisTics(DWORD dwFromUs, DWORD dwToUs)
{
    std::string strTics;
    for (unsigned long long ullDecade = 1; ullDecade <= 10ULL * dwToUs; ullDecade *= 10) {
        for (const unsigned long long ullStep : {1ULL, 2ULL, 5ULL}) {
            const unsigned long long ullUs = ullDecade * ullStep;
            if (ullUs * 3 < static_cast<unsigned long long>(dwFromUs) * 2 ||
                ullUs * 2 > static_cast<unsigned long long>(dwToUs) * 3) {
                continue;
            }
            std::ostringstream tic;
            tic << static_cast<double>(ullUs) / 1000.0;
            strTics += (strTics.empty() ? "" : ", ") + tic.str();
        }
    }
    return strTics;
}

}  // namespace

CTimeSummary SummarizeTimes(std::vector<DWORD> vecTime)
{
    CTimeSummary summary;
    if (vecTime.empty()) {
        return summary;
    }
    std::sort(vecTime.begin(), vecTime.end());
    summary.dwMedian = NearestRank(vecTime, 50);
    summary.dwP90 = NearestRank(vecTime, 90);
    summary.dwP99 = NearestRank(vecTime, 99);
    summary.dwMax = vecTime.back();
    return summary;
}

std::vector<std::pair<std::string, std::string>> MemoryProperties(const CMemoryFigures& figures)
{
    const CTimeSummary summary = SummarizeTimes(figures.vecTime);
    std::vector<std::pair<std::string, std::string>> vecProperties = {
        {"time_median_ms", std::to_string(summary.dwMedian)},
        {"time_p90_ms", std::to_string(summary.dwP90)},
        {"time_p99_ms", std::to_string(summary.dwP99)},
        {"time_max_ms", std::to_string(summary.dwMax)},
    };
    if (!figures.vecTimeUs.empty()) {
        const CTimeSummary summaryUs = SummarizeTimes(figures.vecTimeUs);
        vecProperties.insert(vecProperties.end(), {
                                                      {"time_median_us", std::to_string(summaryUs.dwMedian)},
                                                      {"time_p90_us", std::to_string(summaryUs.dwP90)},
                                                      {"time_p99_us", std::to_string(summaryUs.dwP99)},
                                                      {"time_max_us", std::to_string(summaryUs.dwMax)},
                                                  });
    }
    vecProperties.insert(vecProperties.end(), {
                                                  {"working_set_before_bytes", std::to_string(figures.dwMemoryStart)},
                                                  {"working_set_after_bytes", std::to_string(figures.dwMemoryEnd)},
                                              });
    return vecProperties;
}

std::string FindGnuplot(const std::string& strPathVariable)
{
    return port::FindOnPath(strPathVariable, "gnuplot");
}

std::optional<EPlotFormat> PlotFormatOf(const std::string& strPath)
{
    const std::size_t nDot = strPath.rfind('.');
    const std::size_t nSlash = strPath.find_last_of("/\\");
    if (nDot == std::string::npos || (nSlash != std::string::npos && nDot < nSlash)) {
        return std::nullopt;
    }
    const std::string_view extension = std::string_view(strPath).substr(nDot);
    if (port::EqualsNoCaseAscii(extension, ".svg")) {
        return EPlotFormat::Svg;
    }
    if (port::EqualsNoCaseAscii(extension, ".png")) {
        return EPlotFormat::Png;
    }
    return std::nullopt;
}

std::string MemoryPlotScript(const CMemoryFigures& figures, const std::string& strTitle, EPlotFormat eFormat)
{
    // Drawn from the microsecond times when the test measured them, else from
    // the whole milliseconds of the tick count. Everything below counts in
    // microseconds and shows milliseconds.
    const bool bMicro = !figures.vecTimeUs.empty() && figures.vecTimeUs.size() == figures.vecTime.size();
    const DWORD dwGrain = bMicro ? 1 : 1000;
    std::vector<DWORD> vecUs = figures.vecTimeUs;
    if (!bMicro) {
        vecUs.clear();
        for (const DWORD dwMs : figures.vecTime) {
            vecUs.push_back(dwMs * 1000);
        }
    }
    const CTimeSummary summary = SummarizeTimes(vecUs);
    const std::size_t nCount = vecUs.size();
    auto ms = [](DWORD dwUs) {
        std::ostringstream text;
        if (dwUs % 1000 == 0) {
            text << dwUs / 1000;
        } else {
            text << dwUs / 1000 << '.' << std::setw(3) << std::setfill('0') << dwUs % 1000;
        }
        return text.str();
    };
    const std::size_t nOutliers = static_cast<std::size_t>(
        std::count_if(vecUs.begin(), vecUs.end(), [&](DWORD dwUs) { return dwUs > summary.dwP99; }));
    // The time axis ends a little above the 99th percentile, so that the one
    // slow download in a thousand does not squash the rest into a line at the
    // bottom; the slower ones stand at the top edge, marked.
    const DWORD dwCut = std::max<DWORD>(summary.dwP99 + summary.dwP99 / 5, summary.dwP99 + dwGrain);

    std::ostringstream out;
    if (eFormat == EPlotFormat::Png) {
        out << "set terminal pngcairo size 1200,860 noenhanced font 'sans,10' background rgb 'white'\n";
    } else {
        out << "set terminal svg size 1200,860 dynamic noenhanced font 'sans,13' background rgb 'white'\n";
    }
    out << "set encoding utf8\n"
           "$times << EOD\n";
    for (std::size_t i = 0; i < nCount; ++i) {
        out << i + 1 << ' ' << ms(vecUs[i]) << '\n';
    }
    out << "EOD\n";
    // The cumulative distribution, on a log axis that cannot show 0: a time
    // under the clock's grain is drawn at the grain, and the axis says so.
    std::vector<DWORD> vecSorted = vecUs;
    std::sort(vecSorted.begin(), vecSorted.end());
    const bool bZeros = !vecSorted.empty() && vecSorted.front() < dwGrain;
    out << "$cumulative << EOD\n";
    for (std::size_t i = 0; i < nCount; ++i) {
        out << ms(std::max(vecSorted[i], dwGrain)) << ' '
            << 100.0 * static_cast<double>(i + 1) / static_cast<double>(nCount) << '\n';
    }
    out << "EOD\n"
           "$memory << EOD\n"
           "0 before "
        << figures.dwMemoryStart << "\n1 after " << figures.dwMemoryEnd << "\nEOD\n";
    out << "set multiplot title " << GnuplotQuoted(strTitle) << " font 'sans,15'\n";

    // Top: every download in order, the percentiles drawn over the dots.
    out << "set origin 0,0.47\nset size 1,0.48\n"
           "set title 'Time of each download, in order (axis cut above the 99th percentile)'\n"
           "set xlabel 'download'\nset ylabel 'time (ms)'\n"
           "set xrange [0:"
        << nCount + 1 << "]\nset yrange [0:" << ms(dwCut)
        << "]\nset offsets 0,0,0,0\nset grid\nset key outside below center horizontal\n"
           "plot $times using 1:($2 <= "
        << ms(summary.dwP99) << " ? $2 : 1/0) with points pt 7 ps 0.35 lc rgb '#9ecae1' title 'download time', \\\n";
    if (nOutliers > 0) {
        out << "  $times using 1:($2 > " << ms(summary.dwP99) << " ? " << ms(dwCut)
            << " : 1/0) with points pt 9 ps 1.3 lc rgb '#d62728' title '" << nOutliers
            << " slower than the 99th pct, up to " << ms(summary.dwMax) << " ms', \\\n";
    }
    out << "  " << ms(summary.dwMedian) << " with lines lw 3 lc rgb '#006d2c' title 'median " << ms(summary.dwMedian)
        << " ms', \\\n  " << ms(summary.dwP90) << " with lines lw 3 lc rgb '#e6550d' title '90th pct "
        << ms(summary.dwP90) << " ms', \\\n  " << ms(summary.dwP99)
        << " with lines dt 2 lw 2 lc rgb '#a50f15' title '99th pct " << ms(summary.dwP99) << " ms'\n";

    // Bottom left: how the times are spread, as the share of downloads that
    // took no longer than each time; the log axis keeps the fast bulk and the
    // slow tail readable in one picture.
    const DWORD dwMedianAt = std::max(summary.dwMedian, dwGrain);
    const DWORD dwP90At = std::max(summary.dwP90, dwGrain);
    out << "set origin 0,0\nset size 0.62,0.47\n"
           "set title 'Share of downloads done within a time (max "
        << ms(summary.dwMax) << " ms)'\nset xlabel 'time (ms), log scale"
        << (bZeros ? ", times under " + ms(dwGrain) + " ms drawn at " + ms(dwGrain) + " ms" : std::string())
        << "'\nset ylabel 'downloads (%)'\n"
           "set logscale x\nset format x '%g'\nset xtics ("
        << LogAxisTics(std::max(vecSorted.empty() ? dwGrain : vecSorted.front(), dwGrain),
                       std::max(summary.dwMax, dwGrain))
        << ")\nset xrange [" << ms(std::max(vecSorted.empty() ? dwGrain : vecSorted.front(), dwGrain))
        << " / 1.5:" << ms(std::max(summary.dwMax, dwGrain))
        << " * 1.5]\nset yrange [0:100]\nset offsets 0,0,0,0\n"
           "set key inside right bottom\n"
           "set arrow 1 from "
        << ms(dwMedianAt) << ", graph 0 to " << ms(dwMedianAt)
        << ", graph 1 nohead lw 2 dt 2 lc rgb '#006d2c'\nset arrow 2 from " << ms(dwP90At) << ", graph 0 to "
        << ms(dwP90At)
        << ", graph 1 nohead lw 2 dt 2 lc rgb '#e6550d'\n"
           "set label 1 'median' at "
        << ms(dwMedianAt) << ", graph 0.55 right offset -0.5,0 tc rgb '#006d2c'\nset label 2 '90th pct' at "
        << ms(dwP90At)
        << ", graph 0.45 left offset 0.5,0 tc rgb '#e6550d'\n"
           "plot $cumulative using 1:2 with steps lw 2 lc rgb '#1f77b4' title 'downloads done within the time'\n"
           "unset arrow\nunset label\nunset logscale x\nset format x '% h'\nset xtics autofreq\n";

    // Bottom right: the working set before and after, and what it grew by.
    const long long llGrowth = static_cast<long long>(figures.dwMemoryEnd) -
                               static_cast<long long>(figures.dwMemoryStart);
    std::ostringstream growth;
    growth << std::fixed << std::setprecision(2) << (llGrowth < 0 ? "shrank by " : "grew by ")
           << static_cast<double>(llGrowth < 0 ? -llGrowth : llGrowth) / 1048576.0 << " MiB";
    if (figures.dwMemoryStart != 0) {
        growth << std::setprecision(1) << " ("
               << 100.0 * static_cast<double>(llGrowth < 0 ? -llGrowth : llGrowth) /
                      static_cast<double>(figures.dwMemoryStart)
               << " %)";
    }
    out << "set origin 0.62,0\nset size 0.38,0.47\n"
           "set title 'Working set "
        << growth.str()
        << "'\nset xlabel ''\nset ylabel 'MiB'\n"
           "set xrange [-0.6:1.6]\nset yrange [0:*]\nset offsets 0,0,graph 0.15,0\nset boxwidth 0.6\n"
           "set style fill solid 0.6 border -1\nset key off\n"
           "plot $memory using 1:($3 / 1048576.0):xtic(2) with boxes lc rgb '#9467bd' title 'working set', \\\n"
           "  $memory using 1:($3 / 1048576.0):(sprintf('%.2f MiB', $3 / 1048576.0)) with labels offset 0,1 "
           "notitle\n";
    out << "unset multiplot\n";
    return out.str();
}

bool RenderMemoryPlot(const std::string& strGnuplot, const std::string& strOutPath, const CMemoryFigures& figures,
                      const std::string& strTitle, std::string& strError, CDrawingStop* pStop,
                      std::chrono::milliseconds limit)
{
    if (figures.vecTime.empty()) {
        strError = "no download times to draw";
        return false;
    }
    // A symbolic link is followed, as the report's is, so that the picture
    // replaces what it points to and the link stays.
    const std::optional<EPlotFormat> optFormat = PlotFormatOf(strOutPath);
    if (!optFormat) {
        strError = "the picture's name must end in .svg or .png";
        return false;
    }
    port::CFileReplacement replacement;
    if (!replacement.Open(strOutPath, strError)) {
        return false;
    }
    bool bOk = RunGnuplot(strGnuplot, MemoryPlotScript(figures, strTitle, *optFormat), replacement.Fd(), limit, pStop,
                          strError);
    struct stat st {};
    if (bOk && (::fstat(replacement.Fd(), &st) != 0 || st.st_size == 0)) {
        bOk = false;
        strError = "gnuplot drew nothing";
    }
    if (bOk && !replacement.Commit(strError)) {
        bOk = false;
    }
    return bOk;
}

bool DrawMemoryPlot(const std::string& strGnuplot, const std::string& strBesidePath, const CMemoryFigures& figures,
                    const std::string& strTitle, std::string& strSvg, std::string& strError, CDrawingStop* pStop,
                    std::chrono::milliseconds limit)
{
    strSvg.clear();
    if (figures.vecTime.empty()) {
        strError = "no download times to draw";
        return false;
    }
    std::FILE* pScratch = port::OpenScratchFileBeside(strBesidePath, strError);
    if (pScratch == nullptr) {
        strError = "its scratch file cannot be made: " + strError;
        return false;
    }
    bool bOk = RunGnuplot(strGnuplot, MemoryPlotScript(figures, strTitle), fileno(pScratch), limit, pStop, strError);
    if (bOk) {
        // gnuplot wrote through the descriptor: the stream's own position and
        // buffer know nothing of it until it seeks.
        bOk = std::fseek(pScratch, 0, SEEK_SET) == 0;
        char szChunk[64 * 1024];
        std::size_t nRead = 0;
        while (bOk && (nRead = std::fread(szChunk, 1, sizeof(szChunk), pScratch)) > 0) {
            strSvg.append(szChunk, nRead);
        }
        if (!bOk || std::ferror(pScratch) != 0) {
            bOk = false;
            strError = ErrnoText(errno);
        } else if (strSvg.empty()) {
            bOk = false;
            strError = "gnuplot drew nothing";
        }
    }
    std::fclose(pScratch);
    if (!bOk) {
        strSvg.clear();
    }
    return bOk;
}

}  // namespace shdapp
