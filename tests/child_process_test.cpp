// The port layer's helper that starts a program with pipes: streams and
// environment as asked, the exit status, and a process group that ends with
// its owner. On Windows a helper program (child_helper.exe, beside this one)
// stands in for the shell, and the arguments' quoting is checked too.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <csignal>
#include <fstream>
#include <iterator>

#include "port/crt.h"
#include "port/windows.h"
#else
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "Systems.h"
#include "TestSupport.h"
#include "port/child_process.h"
#ifndef _WIN32
#include "ChildProcess.h"
#endif

namespace {

using namespace std::chrono_literals;

// Appends blocks of up to 256 bytes until read returns 0 or an error; either one ends the loop,
// and what was read so far is returned. Reading starts at the descriptor's current position, so a
// caller that wants text written through the same descriptor has to rewind it first.
std::string ReadAll(int fd)
{
    std::string strText;
    char szBuffer[256];
    int n = 0;
    while ((n = static_cast<int>(::read(fd, szBuffer, sizeof(szBuffer)))) > 0) {
        strText.append(szBuffer, static_cast<std::size_t>(n));
    }
    return strText;
}

#ifdef _WIN32
std::string HelperPath()
{
    wchar_t szSelf[MAX_PATH] = L"";
    GetModuleFileNameW(nullptr, szSelf, MAX_PATH);
    std::wstring strPath = szSelf;
    // Keeps the path up to and including its last backslash: in C:\bin\tests.exe that one stands
    // at index 6, so the first 7 characters, C:\bin\, stay. With no backslash, npos + 1 wraps to 0
    // and the bare file name is left.
    return crt::ToUtf8(strPath.substr(0, strPath.find_last_of(L'\\') + 1) + L"child_helper.exe");
}

std::string ReadWholeFile(const std::filesystem::path& path)
{
    // Binary mode leaves the helper's \r\n line ends as they are; text mode would turn them into
    // \n, and the comparison with the expected text would fail.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Utf8(const std::filesystem::path& path)
{
    return crt::ToUtf8(path.wstring());
}

// Whether the process of that id ends within 20 s (or has already gone).
bool ProcessEnds(DWORD dwPid)
{
    const HANDLE hProcess = OpenProcess(SYNCHRONIZE, FALSE, dwPid);
    if (hProcess == nullptr) {
        return true;
    }
    const bool bEnded = WaitForSingleObject(hProcess, 20000) == WAIT_OBJECT_0;
    CloseHandle(hProcess);
    return bEnded;
}

TEST(ChildProcess, StreamsArgumentsAndEnvironmentAreAsAskedAndTheStatusComesBack)
{
    shdtest::CTempDir tmp("shd-child");
    const std::string strOut = Utf8(tmp.Path() / "out");
    // Opened for both directions because the child writes its standard error here and the test
    // reads it back through the same descriptor.
    const int fdErr = ::_wopen((tmp.Path() / "err").wstring().c_str(), _O_CREAT | _O_RDWR | _O_BINARY, 0600);
    ASSERT_GE(fdErr, 0);

    // Each argument comes back whole through the C run-time's splitting.
    const std::vector<std::string> vecArgs = {"plain",  "two words",   "",         "say \"hi\"", "trailing\\",
                                              "a\\\"b", "\\\\srv\\sh", "tab\there"};
    port::CChildCommand command;
    command.strProgram = HelperPath();
    command.vecArgs = {"echo"};
    command.vecArgs.insert(command.vecArgs.end(), vecArgs.begin(), vecArgs.end());
    command.optEnv = std::vector<std::string>{"GREETING=hello", "SystemRoot=C:\\windows"};
    command.streams[0] = port::CChildStream::Pipe();
    command.streams[1] = port::CChildStream::File(strOut);
    command.streams[2] = port::CChildStream::Fd(fdErr);
    port::CChildProcess child;
    std::string strError;
    ASSERT_TRUE(child.Start(command, strError)) << strError;
    ASSERT_EQ(::_write(child.PipeEnd(0).Get(), "input\n", 6), 6);
    child.PipeEnd(0).Reset();

    const std::optional<int> optStatus = child.Wait(20s);
    ASSERT_TRUE(optStatus.has_value());
    EXPECT_TRUE(port::ExitedNormally(*optStatus) && port::ExitCodeOf(*optStatus) == 7) << *optStatus;
    EXPECT_FALSE(child.Started()) << "reaped";
    // The helper prints through a text-mode stream, so each \n arrives as \r\n. GREETING comes
    // first, then one bracketed line for each argument after the mode word: the empty argument
    // must give [] and not vanish, which would shift the lines after it.
    std::string strExpected = "hello\r\n";
    for (const std::string& strArg : vecArgs) {
        strExpected += "[" + strArg + "]\r\n";
    }
    EXPECT_EQ(ReadWholeFile(tmp.Path() / "out"), strExpected);
    ::_lseek(fdErr, 0, SEEK_SET);
    EXPECT_EQ(ReadAll(fdErr), "got input\r\n");
    ::_close(fdErr);

    // The command is used again with just the program changed, so the missing file is what makes
    // this start fail, and the reason has to come back in strError.
    port::CChildProcess missing;
    command.strProgram = Utf8(tmp.Path() / "missing.exe");
    EXPECT_FALSE(missing.Start(command, strError));
    EXPECT_EQ(strError, "cannot start " + command.strProgram + ": No such file or directory");
}

// What the child started is in its job and ends with it: when the owner
// goes, and when the group is ended after the child itself has ended.
TEST(ChildProcess, TheChildAndWhatItStartedEndTogether)
{
    for (const bool bLeaderEndsFirst : {false, true}) {
        SCOPED_TRACE(bLeaderEndsFirst ? "leader ended first" : "owner goes");
        port::CChildCommand command;
        command.strProgram = HelperPath();
        command.vecArgs = {"tree", bLeaderEndsFirst ? "exit" : "stay"};
        command.streams[1] = port::CChildStream::Pipe();
        auto upChild = std::make_unique<port::CChildProcess>();
        std::string strError;
        ASSERT_TRUE(upChild->Start(command, strError)) << strError;
        // The id has to be taken now: in the second branch below the object is destroyed before
        // the id is used.
        const DWORD dwLeader = static_cast<DWORD>(upChild->Pid());
        std::string strLine;
        char c = 0;
        // Reads up to the first line end and no further, because a helper in "stay" mode sleeps
        // with its output open and an end of file would not come. A \r left at the end of the line
        // does no harm, as stoul stops at the first character that is no digit.
        while (::_read(upChild->PipeEnd(1).Get(), &c, 1) == 1 && c != '\n') {
            strLine += c;
        }
        const DWORD dwStarted = static_cast<DWORD>(std::stoul(strLine));
        if (bLeaderEndsFirst) {
            // Wait collects the leader first, so KillGroup has to reach the sleeper with the
            // leader already gone.
            ASSERT_TRUE(upChild->Wait(20s).has_value());
            upChild->KillGroup();
        } else {
            EXPECT_FALSE(upChild->Wait(0ms).has_value()) << "still running";
            // Destroying the owner is the one thing that ends the processes here; the check before
            // it shows that the leader was still running until then.
            upChild.reset();
            EXPECT_TRUE(ProcessEnds(dwLeader));
        }
        EXPECT_TRUE(ProcessEnds(dwStarted));
    }
}

// Ctrl-Break aimed at the child's own group: whether the console delivers it.
TEST(ChildProcess, CtrlBreakReachesTheChildsGroup)
{
    if (shdtest::UnderWine()) {
        // GenerateConsoleCtrlEvent fails with error 12 without a console and
        // with error 6 in a pseudo-terminal; run_signals_test calls the
        // handler directly instead.
        GTEST_SKIP() << "Wine delivers no console control event";
    }
    port::CChildCommand command;
    command.strProgram = HelperPath();
    command.vecArgs = {"break"};
    command.streams[1] = port::CChildStream::Pipe();
    port::CChildProcess child;
    std::string strError;
    ASSERT_TRUE(child.Start(command, strError)) << strError;
    // Five bytes are the word "ready" without its line end, and the sixth stays the terminator.
    // The helper prints the word after it has installed its handler, so a signal sent before this
    // read could end it by the default handling, with another status.
    char szReady[6] = "";
    ASSERT_EQ(::_read(child.PipeEnd(1).Get(), szReady, 5), 5);
    child.Signal(SIGTERM);
    const std::optional<int> optStatus = child.Wait(30s);
    ASSERT_TRUE(optStatus.has_value());
    // 43 comes from the helper's break handler alone. If the event did not arrive, the helper
    // would sleep for 60 s, and the 30 s wait above would give no status.
    EXPECT_EQ(port::ExitCodeOf(*optStatus), 43);
}
#else

TEST(ChildProcess, StreamsAndEnvironmentAreAsAskedAndTheStatusComesBack)
{
    shdtest::CTempDir tmp("shd-child");
    const std::string strOut = (tmp.Path() / "out").string();
    std::FILE* pErr = std::tmpfile();
    ASSERT_NE(pErr, nullptr);

    port::CChildCommand command;
    command.strProgram = "/bin/sh";
    // No argument follows the script, so $0 is the shell's own argv[0], the "named" set through
    // strArg0. The script uses shell built-ins only and therefore needs no PATH in the replaced
    // environment.
    command.vecArgs = {"-c", "echo \"$GREETING $0\"; read line; echo \"got $line\" >&2; exit 7"};
    command.strArg0 = "named";
    command.optEnv = std::vector<std::string>{"GREETING=hello"};
    command.streams[0] = port::CChildStream::Pipe();
    command.streams[1] = port::CChildStream::File(strOut);
    command.streams[2] = port::CChildStream::Fd(::fileno(pErr));
    port::CChildProcess child;
    std::string strError;
    ASSERT_TRUE(child.Start(command, strError)) << strError;
    ASSERT_EQ(::write(child.PipeEnd(0).Get(), "input\n", 6), 6);
    child.PipeEnd(0).Reset();

    const std::optional<int> optStatus = child.Wait(20s);
    ASSERT_TRUE(optStatus.has_value());
    EXPECT_TRUE(WIFEXITED(*optStatus) && WEXITSTATUS(*optStatus) == 7);
    EXPECT_FALSE(child.Started()) << "reaped";
    EXPECT_EQ(shdtest::ReadWholeFile(strOut), "hello named\n");
    // The child wrote through the same open file, so the shared position stands behind its text;
    // without going back to the start ReadAll would find nothing.
    std::rewind(pErr);
    EXPECT_EQ(ReadAll(::fileno(pErr)), "got input\n");
    std::fclose(pErr);

    port::CChildProcess missing;
    command.strProgram = (tmp.Path() / "missing").string();
    EXPECT_FALSE(missing.Start(command, strError));
    // Searching backwards from position 0 can match at the very start only, so this tests a
    // prefix; the system's own words for the reason are left open.
    EXPECT_EQ(strError.rfind("cannot start " + command.strProgram + ": ", 0), 0u) << strError;
}

// What the child started is in its group and ends with it: when the owner
// goes, and when the group is signalled after the child itself has ended.
TEST(ChildProcess, TheChildAndWhatItStartedEndTogether)
{
    for (const bool bLeaderEndsFirst : {false, true}) {
        SCOPED_TRACE(bLeaderEndsFirst ? "leader ended first" : "owner goes");
        port::CChildCommand command;
        command.strProgram = "/bin/sh";
        // $! is the id of the background sleep. With "exit 0" the shell ends and leaves that sleep
        // behind; with exec the shell becomes the second sleep and keeps its id, so the leader
        // stays alive under the id read below.
        command.vecArgs = {"-c",
                           bLeaderEndsFirst ? "sleep 1000 & echo $!; exit 0" : "sleep 1000 & echo $!; exec sleep 1000"};
        command.streams[1] = port::CChildStream::Pipe();
        auto upChild = std::make_unique<port::CChildProcess>();
        std::string strError;
        ASSERT_TRUE(upChild->Start(command, strError)) << strError;
        const pid_t pidLeader = upChild->Pid();
        std::string strLine;
        char c = 0;
        // The background sleep inherits the pipe's write end, so reading to the end of file would
        // block for as long as it runs; the loop stops at the line end instead.
        while (::read(upChild->PipeEnd(1).Get(), &c, 1) == 1 && c != '\n') {
            strLine += c;
        }
        const pid_t pidStarted = static_cast<pid_t>(std::stol(strLine));
        if (bLeaderEndsFirst) {
            // Waits for the leader's end without collecting it. Until Wait reaps it below, its id
            // stays taken, so the group signal cannot hit a new group that got the same number.
            // Reaping first would lose that guarantee.
            pollfd pfd{upChild->EndFd(), POLLIN, 0};
            ASSERT_EQ(::poll(&pfd, 1, 20000), 1);
            upChild->SignalGroup(SIGKILL);
            ASSERT_TRUE(upChild->Wait().has_value());
        } else {
            EXPECT_FALSE(upChild->Wait(0ms).has_value()) << "still running";
            upChild.reset();
            EXPECT_TRUE(shdtest::ProcessEnds(pidLeader));
        }
        EXPECT_TRUE(shdtest::ProcessEnds(pidStarted));
    }
}

#endif

}  // namespace
