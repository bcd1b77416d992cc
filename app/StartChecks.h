// What the program checks before a run, beside the settings: that its
// arguments are text, and that every file it writes can be written where the
// user asked and by nothing else of the run. Said at the start, with status
// 2, rather than found out after a run.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Settings.h"
#include "port/file_path.h"

namespace shdapp {

// The arguments (argv without the program name) as the bytes the user gave:
// UTF-8 text as UTF-8, and a byte that is not part of UTF-8 text as itself,
// so that a report or picture path is used byte for byte, never as another
// file. The program entry hands such a byte over as U+DC80 to U+DCFF (see
// the port's entry).
std::vector<std::string> ArgumentsAsBytes(int argc, const wchar_t* const argv[]);

// A path for a message: bytes that are not UTF-8 text as "\xHH", the rest
// escaped as any text from outside.
std::string ShownPath(const std::string& strPath);

// A path given as the user's bytes, for the standard library, and back.
using port::FilePath;
using port::PathText;

// The first reason that the report (--report), the HTTP archive (--har), the
// page (--html), the picture (--plot) or the memory sub-test's log cannot be
// written as asked, as a usage error, or "".
// The log is opened by its wide name, which carries only text: a log path
// that is not UTF-8 text is refused rather than written under another name.
// strGnuplot is the gnuplot program that the picture would take ("" when
// none was found). Nothing is opened: a FIFO would block.
std::string OutputPathsError(const CRunOptions& options, const CSettingValues& values, const std::string& strGnuplot);

}  // namespace shdapp
