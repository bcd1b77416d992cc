// The program behind the console entry: the command line, the checks made
// before a run, the run itself and its end. In the app library, so that
// tests reach every part of it; the entry only calls it.
#pragma once

namespace shdapp {

// argv as the entry received it, the program name first. Returns the exit
// status: 0 every verdict "testcase OK", 1 any "testcase Failed" or a test
// case that did not end in time, 2 when it could not run as configured (a
// setting, an argument, a file it would write) or could not write to its
// standard output; 128+n when signal n ended the run.
int ProgramMain(int argc, const wchar_t* const argv[], const char* pszVersion);

}  // namespace shdapp
