// The memory sub-test's figures beyond its console lines and log file: a
// summary of its download times for the report, and a picture of them drawn
// by gnuplot.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "SHDMultiTestCases.h"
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

// The gnuplot program as the PATH value finds it (an executable regular
// file), or "" when none is there.
std::string FindGnuplot(const std::string& strPathVariable);

// The whole gnuplot script, data included: an SVG picture on standard
// output. The title is text from outside and is quoted here.
std::string MemoryPlotScript(const CMemoryFigures& figures, const std::string& strTitle);

// Runs gnuplot (its path as FindGnuplot gave it) on the script and puts the
// picture at strOutPath, written beside it and renamed over it, so that a
// failed drawing leaves an old picture as it was. False with the reason.
bool RenderMemoryPlot(const std::string& strGnuplot, const std::string& strOutPath, const CMemoryFigures& figures,
                      const std::string& strTitle, std::string& strError);

}  // namespace shdapp
