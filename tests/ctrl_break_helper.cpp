// Starts shd-harness.exe in a process group of its own (the port layer's
// child process, CREATE_NEW_PROCESS_GROUP), waits for a line on its standard
// input (the test's word that the run is mid-way), sends Ctrl-Break to that
// group and exits with the program's exit status:
//   ctrl_break_helper.exe PROGRAM.exe ARGS...
// The program's standard input is NUL and its output and error streams are
// this helper's. When the system refuses the event, the helper says so with
// the system's error, ends the program and exits with 99.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "port/child_process.h"
#include "port/crt.h"
#include "port/windows.h"

int wmain(int argc, wchar_t* argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: ctrl_break_helper PROGRAM.exe ARGS...\n");
        return 98;
    }
    port::CChildCommand command;
    command.strProgram = crt::ToUtf8(argv[1]);
    for (int i = 2; i < argc; ++i) {
        command.vecArgs.push_back(crt::ToUtf8(argv[i]));
    }
    command.streams[0] = port::CChildStream::File("/dev/null");
    port::CChildProcess program;
    std::string strError;
    if (!program.Start(command, strError)) {
        std::fprintf(stderr, "ctrl_break_helper: %s\n", strError.c_str());
        return 98;
    }
    std::string strLine;
    std::getline(std::cin, strLine);
    if (GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(program.Pid())) == FALSE) {
        std::fprintf(stderr, "ctrl_break_helper: GenerateConsoleCtrlEvent failed: error %lu\n", GetLastError());
        program.KillGroup();
        program.Wait();
        return 99;
    }
    const std::optional<int> optStatus = program.Wait(std::chrono::minutes(5));
    if (!optStatus) {
        std::fprintf(stderr, "ctrl_break_helper: the program did not end within 5 minutes of Ctrl-Break\n");
        return 97;
    }
    return port::ExitCodeOf(*optStatus);
}
