// Replacing a file in one step: what a reader and a later run find in the
// folder after a replacement, an abandoned one and a killed one, on both ways
// of making the new file.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "port/replace_file.h"
#include "port/replace_hooks.h"
#include "port/unique_fd.h"

namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const fs::path& path, const std::string& strText)
{
    std::ofstream(path, std::ios::binary) << strText;
}

bool WriteAll(int fd, const std::string& strText)
{
    return ::write(fd, strText.data(), strText.size()) == static_cast<ssize_t>(strText.size());
}

std::string NewFileName(const ::testing::TestParamInfo<bool>& param)
{
    return param.param ? "Named" : "Unnamed";
}

class ReplaceFileTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        char szDir[] = "/tmp/replace_file_test.XXXXXX";
        ASSERT_NE(::mkdtemp(szDir), nullptr);
        m_dir = szDir;
        port::testhooks::SetNoUnnamedFiles(GetParam());
    }
    void TearDown() override
    {
        port::testhooks::SetNoUnnamedFiles(false);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    std::set<std::string> Names() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    bool Replace(const fs::path& target, const std::string& strText, std::string& strError)
    {
        port::CFileReplacement replacement;
        return replacement.Open(target.string(), strError) && WriteAll(replacement.Fd(), strText) &&
               replacement.Commit(strError);
    }

    fs::path m_dir;
};

TEST_P(ReplaceFileTest, ReplacesInOneStepKeepingTheModeAndLeavingNothingElse)
{
    const fs::path target = m_dir / "r.xml";
    WriteFile(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    std::string strError;
    {
        port::CFileReplacement replacement;
        ASSERT_TRUE(replacement.Open(target.string(), strError)) << strError;
        ASSERT_TRUE(WriteAll(replacement.Fd(), "new"));
        // Until the commit a reader sees the old file.
        EXPECT_EQ(ReadAll(target), "old");
        ASSERT_TRUE(replacement.Commit(strError)) << strError;
    }
    EXPECT_EQ(ReadAll(target), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_THAT(Names(), ElementsAre("r.xml"));
}

TEST_P(ReplaceFileTest, NewFileTakesTheUmaskAndAnAbandonedOneLeavesTheTargetAlone)
{
    const mode_t old = ::umask(027);
    std::string strError;
    const bool bReplaced = Replace(m_dir / "new.svg", "picture", strError);
    ::umask(old);
    ASSERT_TRUE(bReplaced) << strError;
    struct stat st {};
    ASSERT_EQ(::stat((m_dir / "new.svg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    {
        port::CFileReplacement replacement;
        ASSERT_TRUE(replacement.Open((m_dir / "new.svg").string(), strError)) << strError;
        ASSERT_TRUE(WriteAll(replacement.Fd(), "half"));
    }
    EXPECT_EQ(ReadAll(m_dir / "new.svg"), "picture");
    EXPECT_THAT(Names(), ElementsAre("new.svg"));
}

TEST_P(ReplaceFileTest, FollowsALinkEvenADanglingOneAndTakesTheLongestNames)
{
    fs::create_directory(m_dir / "sub");
    fs::create_symlink("sub/test.txt", m_dir / "r.xml");
    std::string strError;
    ASSERT_TRUE(Replace(m_dir / "r.xml", "report", strError)) << strError;
    EXPECT_TRUE(fs::is_symlink(m_dir / "r.xml"));
    EXPECT_EQ(ReadAll(m_dir / "sub" / "test.txt"), "report");

    // The new file's name does not grow with the target's.
    const std::string strLongest(255, 'n');
    ASSERT_TRUE(Replace(m_dir / strLongest, "x", strError)) << strError;
    EXPECT_EQ(ReadAll(m_dir / strLongest), "x");
}

// A process killed while it writes leaves nothing that outlives the next
// replacement in that folder; the old file stays.
TEST_P(ReplaceFileTest, AKilledWriterLeavesNothingForGood)
{
    const fs::path target = m_dir / "r.xml";
    WriteFile(target, "old");
    int fdReady[2];
    ASSERT_EQ(::pipe(fdReady), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        port::CFileReplacement replacement;
        std::string strError;
        if (!replacement.Open(target.string(), strError) || !WriteAll(replacement.Fd(), std::string(1 << 20, 'x'))) {
            ::_exit(1);
        }
        WriteAll(fdReady[1], "1");
        ::pause();
        ::_exit(0);
    }
    ::close(fdReady[1]);
    char c = 0;
    ASSERT_EQ(::read(fdReady[0], &c, 1), 1);
    ::close(fdReady[0]);
    ::kill(pid, SIGKILL);
    int nStatus = 0;
    ::waitpid(pid, &nStatus, 0);
    EXPECT_EQ(ReadAll(target), "old");
    // With no unnamed files the killed writer's file is still there, and the
    // next replacement in the folder knows it for a leftover.
    EXPECT_EQ(Names().size(), GetParam() ? 2u : 1u);
    std::string strError;
    ASSERT_TRUE(Replace(m_dir / "other.svg", "x", strError)) << strError;
    EXPECT_THAT(Names(), ElementsAre("other.svg", "r.xml"));
}

TEST_P(ReplaceFileTest, RemovesOnlyUnlockedFilesOfItsOwnPattern)
{
    for (const char* pszName : {".shd-tmp-abc123", ".shd-tmp-held00", ".shd-tmp-abc1234", ".shd-tmp-ab_123", "x.txt"}) {
        WriteFile(m_dir / pszName, "x");
    }
    // One in use by a live replacement elsewhere: its creator holds the lock.
    port::CUniqueFd fdHeld(::open((m_dir / ".shd-tmp-held00").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(fdHeld.Get(), LOCK_EX), 0);
    std::string strError;
    ASSERT_TRUE(Replace(m_dir / "r.xml", "x", strError)) << strError;
    EXPECT_THAT(Names(), ElementsAre(".shd-tmp-ab_123", ".shd-tmp-abc1234", ".shd-tmp-held00", "r.xml", "x.txt"));
}

INSTANTIATE_TEST_SUITE_P(NewFile, ReplaceFileTest, ::testing::Values(false, true), NewFileName);

class ReplaceCheckTest : public ReplaceFileTest {};

TEST_P(ReplaceCheckTest, RefusesWhatTheRenameCouldNotDoWithoutBlockingOrLeavingFiles)
{
    ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(port::CheckReplaceable((m_dir / "fifo").string()), "not a regular file");
    fs::create_symlink("fifo", m_dir / "to-fifo");
    EXPECT_EQ(port::CheckReplaceable((m_dir / "to-fifo").string()), "not a regular file");
    fs::create_directory(m_dir / "dir");
    EXPECT_EQ(port::CheckReplaceable((m_dir / "dir").string()), "not a regular file");
    EXPECT_THAT(port::CheckReplaceable((m_dir / "none" / "r.xml").string()), HasSubstr("No such file"));
    EXPECT_EQ(port::CheckReplaceable(""), "an empty path");
    EXPECT_THAT(port::CheckReplaceable((m_dir / "r.xml").string()), IsEmpty());
    EXPECT_EQ(Names(), (std::set<std::string>{"dir", "fifo", "to-fifo"}));
}

// Only root can show the sticky-bit rule: another user is needed.
TEST_P(ReplaceCheckTest, AnotherUsersFileInAStickyFolderIsFoundBeforehand)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as two users";
    }
    ASSERT_EQ(::chmod(m_dir.c_str(), 01777), 0);
    WriteFile(m_dir / "r.xml", "root's");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        const bool bRefused = port::CheckReplaceable((m_dir / "r.xml").string()).find("sticky") != std::string::npos;
        const bool bOwnTaken = port::CheckReplaceable((m_dir / "own.xml").string()).empty();
        ::_exit(bRefused && bOwnTaken ? 0 : 1);
    }
    int nStatus = 0;
    ASSERT_EQ(::waitpid(pid, &nStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(nStatus));
    EXPECT_EQ(WEXITSTATUS(nStatus), 0);
}

INSTANTIATE_TEST_SUITE_P(NewFile, ReplaceCheckTest, ::testing::Values(false, true), NewFileName);

TEST(SameTargetTest, ComparesWhereLinksLeadAndWhichFilesExist)
{
    char szDir[] = "/tmp/same_target_test.XXXXXX";
    ASSERT_NE(::mkdtemp(szDir), nullptr);
    const fs::path dir = szDir;
    fs::create_symlink("test.txt", dir / "dangling.xml");
    fs::create_symlink(dir / "missing.svg", dir / "abs.xml");
    WriteFile(dir / "a.txt", "x");
    fs::create_hard_link(dir / "a.txt", dir / "b.txt");
    EXPECT_TRUE(port::SameTarget((dir / "dangling.xml").string(), (dir / "test.txt").string()));
    EXPECT_TRUE(port::SameTarget((dir / "abs.xml").string(), (dir / "sub" / ".." / "missing.svg").string()));
    EXPECT_TRUE(port::SameTarget((dir / "a.txt").string(), (dir / "b.txt").string()));
    EXPECT_FALSE(port::SameTarget((dir / "a.txt").string(), (dir / "test.txt").string()));
    EXPECT_FALSE(port::SameTarget((dir / "dangling.xml").string(), (dir / "missing.svg").string()));
    fs::remove_all(dir);
}

}  // namespace
