// The console program: runs test cases of the downloader suite and the room
// user list suite (by default sub-test 0 of each, then sub-test 1 of each),
// prints a verdict per test case and, at a terminal, waits for a key.
// Exit status: 0 every verdict "testcase OK", 1 any "testcase Failed" or a
// test case that did not end in time, 2 when it could not run as configured,
// 128+n when signal n ended the run.

#include "Program.h"

int wmain(int argc, wchar_t* argv[])
{
    return shdapp::ProgramMain(argc, argv, SHD_VERSION);
}
