// The memory sub-test's figures beyond its console lines and log file: a
// summary of its download times for the report, and a picture of them drawn
// by gnuplot.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SHDMultiTestCases.h"
#include "port/run_child.h"
#include "port/types.h"

namespace shdapp {

// Nearest-rank percentiles: the smallest time that at least that share of
// the downloads took no longer than, always one of the measured times.
struct CTimeSummary {
    DWORD dwMedian = 0;
    DWORD dwP90 = 0;
    DWORD dwP99 = 0;
    DWORD dwMax = 0;
};
CTimeSummary SummarizeTimes(std::vector<DWORD> vecTime);

// The report's properties of the memory test case, by name, in a fixed order.
std::vector<std::pair<std::string, std::string>> MemoryProperties(const CMemoryFigures& figures);

// What --plot draws, by the picture file's extension.
enum class EPlotFormat { Svg, Png };

// The format of a picture path: ".svg" or ".png" in any case, else nothing.
std::optional<EPlotFormat> PlotFormatOf(const std::string& strPath);

// The gnuplot program as the PATH value finds it (port::FindOnPath), or ""
// when none is there.
std::string FindGnuplot(const std::string& strPathVariable);

// The whole gnuplot script, data included: the picture on standard output.
// The title is text from outside and is quoted here.
std::string MemoryPlotScript(const CMemoryFigures& figures, const std::string& strTitle,
                             EPlotFormat eFormat = EPlotFormat::Svg);

// How long gnuplot may take to draw; then it and everything it started are
// ended, and the picture is not drawn.
constexpr std::chrono::milliseconds kDrawingTimeLimit{30000};

// Ends drawings from another thread: when a signal or a time-out ends the
// run, the gnuplot that draws must not outlive the program. Once stopped it
// stays stopped, so that a drawing about to start does not start.
using CDrawingStop = port::CChildStop;

// Runs gnuplot (its path as FindGnuplot gave it) on the script and puts the
// picture at strOutPath, in the format its extension names, replacing a file there in one step, so that a
// failed drawing leaves an old picture as it was. gnuplot runs in a process
// group of its own, gets at most limit to draw and is ended with all it
// started when pStop (may be null) is stopped. False with the reason, in
// which gnuplot's own words are escaped and cut short.
bool RenderMemoryPlot(const std::string& strGnuplot, const std::string& strOutPath, const CMemoryFigures& figures,
                      const std::string& strTitle, std::string& strError, CDrawingStop* pStop = nullptr,
                      std::chrono::milliseconds limit = kDrawingTimeLimit);

// The same drawing kept in memory, for a page that holds the picture: drawn
// into a scratch file beside strBesidePath (port/scratch_file.h) and read
// back into strSvg. False with the reason, as RenderMemoryPlot gives it.
bool DrawMemoryPlot(const std::string& strGnuplot, const std::string& strBesidePath, const CMemoryFigures& figures,
                    const std::string& strTitle, std::string& strSvg, std::string& strError,
                    CDrawingStop* pStop = nullptr, std::chrono::milliseconds limit = kDrawingTimeLimit);

}  // namespace shdapp
