#include "MemoryPlot.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <system_error>

#include "port/child_process.h"
#include "port/escape.h"
#include "port/replace_file.h"
#include "port/scratch_file.h"

namespace shdapp {

namespace {
namespace fs = std::filesystem;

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

std::string ErrnoText(int nErrno)
{
    return std::generic_category().message(nErrno != 0 ? nErrno : EIO);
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

std::string MemoryPlotScript(const CMemoryFigures& figures, const std::string& strTitle)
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
    // About forty bars over the range of times, never narrower than the
    // clock's grain.
    const DWORD dwBin = std::max<DWORD>(1, (summary.dwMax / dwGrain + 39) / 40) * dwGrain;
    auto ms = [](DWORD dwUs) {
        std::ostringstream text;
        if (dwUs % 1000 == 0) {
            text << dwUs / 1000;
        } else {
            text << dwUs / 1000 << '.' << std::setw(3) << std::setfill('0') << dwUs % 1000;
        }
        return text.str();
    };

    std::ostringstream out;
    out << "set terminal svg size 1200,860 dynamic noenhanced font 'sans,13' background rgb 'white'\n"
           "set encoding utf8\n"
           "$times << EOD\n";
    for (std::size_t i = 0; i < nCount; ++i) {
        out << i + 1 << ' ' << ms(vecUs[i]) << '\n';
    }
    out << "EOD\n"
           "$memory << EOD\n"
           "0 before "
        << figures.dwMemoryStart << "\n1 after " << figures.dwMemoryEnd << "\nEOD\n";
    out << "set multiplot title " << GnuplotQuoted(strTitle) << " font 'sans,15'\n";

    // Top: every download in order, with the percentiles across it.
    out << "set origin 0,0.47\nset size 1,0.48\n"
           "set title 'Time of each download, in order'\n"
           "set xlabel 'download'\nset ylabel 'time (ms)'\n"
           "set xrange [0:"
        << nCount + 1
        << "]\nset yrange [0:*]\nset offsets 0,0,graph 0.05,0\nset grid\nset key outside right top\n"
           "plot $times using 1:2 with points pt 7 ps 0.35 lc rgb '#1f77b4' title 'download time', \\\n"
           "  "
        << ms(summary.dwMedian) << " with lines dt 2 lw 2 lc rgb '#2ca02c' title 'median " << ms(summary.dwMedian)
        << " ms', \\\n  " << ms(summary.dwP90) << " with lines dt 3 lw 2 lc rgb '#ff7f0e' title '90th pct "
        << ms(summary.dwP90) << " ms', \\\n  " << ms(summary.dwP99)
        << " with lines dt 4 lw 2 lc rgb '#d62728' title '99th pct " << ms(summary.dwP99) << " ms'\n";

    // Bottom left: how the times are spread. Each bar is centred on the
    // times it counts (whole grains of the clock); the count is on a log
    // scale, so that a single slow download still shows.
    const double dBinMs = dwBin / 1000.0;
    const double dHalfGrainMs = dwGrain / 2000.0;
    // Whole bins, up to the one that holds the longest time.
    const DWORD dwBins = summary.dwMax / dwBin + 1;
    out << "set origin 0,0\nset size 0.62,0.47\n"
           "set title 'Distribution of the times (max "
        << ms(summary.dwMax) << " ms)'\nset xlabel 'time (ms), bins of " << ms(dwBin)
        << " ms'\nset ylabel 'downloads (log scale)'\n"
           "set xrange ["
        << -dHalfGrainMs << ":" << dwBins * dBinMs - dHalfGrainMs
        << "]\nset offsets 0,0,0,0\nset logscale y\nset yrange [0.8:*]\nset key inside right top\n"
           "set boxwidth "
        << dBinMs * 0.9 << "\nset style fill solid 0.6 border -1\nbin(x) = " << dBinMs << " * floor(x / " << dBinMs
        << " + 1e-9) + " << (dBinMs - dwGrain / 1000.0) / 2.0
        << "\n"
           "plot $times using (bin($2)):(1) smooth frequency with boxes lc rgb '#1f77b4' title 'downloads per bin'\n";

    // Bottom right: the working set before and after.
    out << "set origin 0.62,0\nset size 0.38,0.47\n"
           "unset logscale y\nset title 'Working set (MiB)'\nset xlabel ''\nset ylabel 'MiB'\n"
           "set xrange [-0.6:1.6]\nset yrange [0:*]\nset offsets 0,0,graph 0.15,0\nset boxwidth 0.6\n"
           "set key off\n"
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
    port::CFileReplacement replacement;
    if (!replacement.Open(strOutPath, strError)) {
        return false;
    }
    bool bOk = RunGnuplot(strGnuplot, MemoryPlotScript(figures, strTitle), replacement.Fd(), limit, pStop, strError);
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
