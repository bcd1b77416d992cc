// The port layer's helper that starts a program with pipes: streams and
// environment as asked, the exit status, and a process group that ends with
// its owner.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "ChildProcess.h"
#include "TestSupport.h"
#include "port/child_process.h"

namespace {

using namespace std::chrono_literals;

std::string ReadAll(int fd)
{
    std::string strText;
    char szBuffer[256];
    ssize_t n = 0;
    while ((n = ::read(fd, szBuffer, sizeof(szBuffer))) > 0) {
        strText.append(szBuffer, static_cast<std::size_t>(n));
    }
    return strText;
}

TEST(ChildProcess, StreamsAndEnvironmentAreAsAskedAndTheStatusComesBack)
{
    shdtest::CTempDir tmp("shd-child");
    const std::string strOut = (tmp.Path() / "out").string();
    std::FILE* pErr = std::tmpfile();
    ASSERT_NE(pErr, nullptr);

    port::CChildCommand command;
    command.strProgram = "/bin/sh";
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
    std::rewind(pErr);
    EXPECT_EQ(ReadAll(::fileno(pErr)), "got input\n");
    std::fclose(pErr);

    port::CChildProcess missing;
    command.strProgram = (tmp.Path() / "missing").string();
    EXPECT_FALSE(missing.Start(command, strError));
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
        command.vecArgs = {"-c",
                           bLeaderEndsFirst ? "sleep 1000 & echo $!; exit 0" : "sleep 1000 & echo $!; exec sleep 1000"};
        command.streams[1] = port::CChildStream::Pipe();
        auto upChild = std::make_unique<port::CChildProcess>();
        std::string strError;
        ASSERT_TRUE(upChild->Start(command, strError)) << strError;
        const pid_t pidLeader = upChild->Pid();
        std::string strLine;
        char c = 0;
        while (::read(upChild->PipeEnd(1).Get(), &c, 1) == 1 && c != '\n') {
            strLine += c;
        }
        const pid_t pidStarted = static_cast<pid_t>(std::stol(strLine));
        if (bLeaderEndsFirst) {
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

}  // namespace
