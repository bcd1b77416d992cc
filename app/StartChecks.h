// What the program checks before a run, beside the settings: that its
// arguments are text, and that every file it writes can be written where the
// user asked and by nothing else of the run. Said at the start, with status
// 2, rather than found out after a run.
#pragma once

#include <string>
#include <vector>

#include "CommandLine.h"
#include "Settings.h"

namespace shdapp {

// The arguments as UTF-8 (argv without the program name), or, in strError,
// the refusal of one that is not UTF-8 text: a path is used byte for byte or
// not at all, never as another file. The program entry hands over a byte that
// is not part of UTF-8 text as U+DC80 to U+DCFF (see the port's entry).
bool ArgumentsAsUtf8(int argc, const wchar_t* const argv[], std::vector<std::string>& vecArgs, std::string& strError);

// The first reason that the report (--report), the picture (--plot) or the
// memory sub-test's log cannot be written as asked, as a usage error, or "".
// strGnuplot is the gnuplot program that the picture would take ("" when
// none was found). Nothing is opened: a FIFO would block.
std::string OutputPathsError(const CRunOptions& options, const CSettingValues& values, const std::string& strGnuplot);

}  // namespace shdapp
