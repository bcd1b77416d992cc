// Replacing a file in one step: what a reader and a later run find in the
// folder after a replacement, an abandoned one and a killed one, on both ways
// of making the new file. On Windows every new file is a named one, held
// open instead of locked; what only POSIX has (file modes and the umask,
// unnamed files, FIFOs, symbolic links a user may make, fork) is tested on
// Linux alone.
#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>

#include "port/windows.h"
#else
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "port/crt.h"
#include "port/replace_file.h"
#include "port/replace_hooks.h"
#include "port/scratch_file.h"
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
    return ::write(fd, strText.data(), static_cast<unsigned>(strText.size())) == static_cast<int>(strText.size());
}

// The port layer's paths are UTF-8 on both systems.
std::string Utf8(const fs::path& path)
{
#ifdef _WIN32
    return crt::ToUtf8(path.wstring());
#else
    return path.string();
#endif
}

#ifdef _WIN32
// Windows has no unnamed files: only the named way is there to test.
const auto kNewFileWays = ::testing::Values(true);
#else
const auto kNewFileWays = ::testing::Values(false, true);
#endif

std::string NewFileName(const ::testing::TestParamInfo<bool>& param)
{
    return param.param ? "Named" : "Unnamed";
}

class ReplaceFileTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_tmp.Path().empty());
        port::testhooks::SetNoUnnamedFiles(GetParam());
    }
    void TearDown() override { port::testhooks::SetNoUnnamedFiles(false); }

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
        return replacement.Open(Utf8(target), strError) && WriteAll(replacement.Fd(), strText) &&
               replacement.Commit(strError);
    }

    shdtest::CTempDir m_tmp{"replace_file_test"};
    const fs::path& m_dir = m_tmp.Path();
};

TEST_P(ReplaceFileTest, ReplacesInOneStepKeepingTheModeAndLeavingNothingElse)
{
    const fs::path target = m_dir / "r.xml";
    WriteFile(target, "old");
#ifndef _WIN32
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
#endif
    std::string strError;
    {
        port::CFileReplacement replacement;
        ASSERT_TRUE(replacement.Open(Utf8(target), strError)) << strError;
        ASSERT_TRUE(WriteAll(replacement.Fd(), "new"));
        // Until the commit a reader sees the old file.
        EXPECT_EQ(ReadAll(target), "old");
        ASSERT_TRUE(replacement.Commit(strError)) << strError;
    }
    EXPECT_EQ(ReadAll(target), "new");
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif
    EXPECT_THAT(Names(), ElementsAre("r.xml"));
}

TEST_P(ReplaceFileTest, NewFileTakesTheUmaskAndAnAbandonedOneLeavesTheTargetAlone)
{
#ifdef _WIN32
    std::string strError;
    ASSERT_TRUE(Replace(m_dir / "new.svg", "picture", strError)) << strError;
#else
    const mode_t old = ::umask(027);
    std::string strError;
    const bool bReplaced = Replace(m_dir / "new.svg", "picture", strError);
    ::umask(old);
    ASSERT_TRUE(bReplaced) << strError;
    struct stat st {};
    ASSERT_EQ(::stat((m_dir / "new.svg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
#endif

    {
        port::CFileReplacement replacement;
        ASSERT_TRUE(replacement.Open(Utf8(m_dir / "new.svg"), strError)) << strError;
        ASSERT_TRUE(WriteAll(replacement.Fd(), "half"));
    }
    EXPECT_EQ(ReadAll(m_dir / "new.svg"), "picture");
    EXPECT_THAT(Names(), ElementsAre("new.svg"));
}

// Windows replaces a link itself; making one needs a privilege besides.
TEST_P(ReplaceFileTest, FollowsALinkEvenADanglingOneAndTakesTheLongestNames)
{
    std::string strError;
#ifndef _WIN32
    fs::create_directory(m_dir / "sub");
    fs::create_symlink("sub/test.txt", m_dir / "r.xml");
    ASSERT_TRUE(Replace(m_dir / "r.xml", "report", strError)) << strError;
    EXPECT_TRUE(fs::is_symlink(m_dir / "r.xml"));
    EXPECT_EQ(ReadAll(m_dir / "sub" / "test.txt"), "report");
#endif

    // The new file's name does not grow with the target's.
    const std::string strLongest(255, 'n');
    ASSERT_TRUE(Replace(m_dir / strLongest, "x", strError)) << strError;
    EXPECT_EQ(ReadAll(m_dir / strLongest), "x");
}

// A process killed while it writes leaves nothing that outlives the next
// replacement in that folder; the old file stays.
TEST_P(ReplaceFileTest, AKilledWriterLeavesNothingForGood)
{
#ifdef _WIN32
    GTEST_SKIP() << "fork is POSIX; on Windows the next test's unheld file is what a killed writer leaves";
#else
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
#endif
}

TEST_P(ReplaceFileTest, RemovesOnlyUnlockedFilesOfItsOwnPattern)
{
    for (const char* pszName : {".shd-tmp-abc123", ".shd-tmp-held00", ".shd-tmp-abc1234", ".shd-tmp-ab_123", "x.txt"}) {
        WriteFile(m_dir / pszName, "x");
    }
    // One in use by a live replacement elsewhere: its creator holds the lock
    // (on Windows: holds it open, sharing only its deletion).
#ifdef _WIN32
    const HANDLE hHeld = CreateFileW((m_dir / ".shd-tmp-held00").wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(hHeld, INVALID_HANDLE_VALUE);
#else
    port::CUniqueFd fdHeld(::open((m_dir / ".shd-tmp-held00").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(fdHeld.Get(), LOCK_EX), 0);
#endif
    std::string strError;
    ASSERT_TRUE(Replace(m_dir / "r.xml", "x", strError)) << strError;
    EXPECT_THAT(Names(), ElementsAre(".shd-tmp-ab_123", ".shd-tmp-abc1234", ".shd-tmp-held00", "r.xml", "x.txt"));
#ifdef _WIN32
    CloseHandle(hHeld);
#endif
}

INSTANTIATE_TEST_SUITE_P(NewFile, ReplaceFileTest, kNewFileWays, NewFileName);

class ReplaceCheckTest : public ReplaceFileTest {};

TEST_P(ReplaceCheckTest, RefusesWhatTheRenameCouldNotDoWithoutBlockingOrLeavingFiles)
{
#ifdef _WIN32
    // A read-only file: the move over it would be refused at the end.
    WriteFile(m_dir / "ro.xml", "x");
    ASSERT_NE(SetFileAttributesW((m_dir / "ro.xml").wstring().c_str(), FILE_ATTRIBUTE_READONLY), FALSE);
    EXPECT_EQ(port::CheckReplaceable(Utf8(m_dir / "ro.xml")), "Permission denied");
    SetFileAttributesW((m_dir / "ro.xml").wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
    const std::set<std::string> setLeft = {"dir", "ro.xml"};
#else
    ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(port::CheckReplaceable((m_dir / "fifo").string()), "not a regular file");
    fs::create_symlink("fifo", m_dir / "to-fifo");
    EXPECT_EQ(port::CheckReplaceable((m_dir / "to-fifo").string()), "not a regular file");
    const std::set<std::string> setLeft = {"dir", "fifo", "to-fifo"};
#endif
    fs::create_directory(m_dir / "dir");
    EXPECT_EQ(port::CheckReplaceable(Utf8(m_dir / "dir")), "not a regular file");
    EXPECT_THAT(port::CheckReplaceable(Utf8(m_dir / "none" / "r.xml")), HasSubstr("No such file"));
    EXPECT_EQ(port::CheckReplaceable(""), "an empty path");
    EXPECT_THAT(port::CheckReplaceable(Utf8(m_dir / "r.xml")), IsEmpty());
    EXPECT_EQ(Names(), setLeft);
}

// Only root can show the sticky-bit rule: another user is needed.
TEST_P(ReplaceCheckTest, AnotherUsersFileInAStickyFolderIsFoundBeforehand)
{
#ifdef _WIN32
    GTEST_SKIP() << "sticky folders and users to switch to are POSIX";
#else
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
#endif
}

INSTANTIATE_TEST_SUITE_P(NewFile, ReplaceCheckTest, kNewFileWays, NewFileName);

// What a writer gathers before it writes its file waits in a scratch file
// beside that file's target: in a folder the user chose and can write,
// whatever the system's temporary folder is.
TEST(ScratchFileTest, IsMadeBesideThePathsTargetAndLeavesNothingThere)
{
    shdtest::CTempDir tmp("scratch_file_test");
    ASSERT_FALSE(tmp.Path().empty());
    const fs::path dir = tmp.Path() / "out";
    const fs::path other = tmp.Path() / "other";
    fs::create_directory(dir);
    fs::create_directory(other);
    std::string strError;
    std::FILE* pFile = port::OpenScratchFileBeside(Utf8(dir / "run.har"), strError);
    ASSERT_NE(pFile, nullptr) << strError;
    EXPECT_TRUE(fs::equivalent(fs::path(port::ScratchFolderOf(Utf8(dir / "run.har"))), dir));
#ifndef _WIN32
    EXPECT_TRUE(fs::is_empty(dir)) << "unnamed while it is open";
#endif
    const std::string strPages = "[{\"id\":\"page_1\"}";
    ASSERT_EQ(std::fwrite(strPages.data(), 1, strPages.size(), pFile), strPages.size());
    ASSERT_EQ(std::fflush(pFile), 0);
    ASSERT_EQ(std::fseek(pFile, 0, SEEK_SET), 0);
    std::string strRead(strPages.size() + 1, '\0');
    strRead.resize(std::fread(strRead.data(), 1, strRead.size(), pFile));
    EXPECT_EQ(strRead, strPages);
    std::fclose(pFile);
    EXPECT_TRUE(fs::is_empty(dir));

#ifndef _WIN32
    // Where a link leads, as the file itself goes there.
    fs::create_symlink(other / "run.har", dir / "link.har");
    EXPECT_TRUE(fs::equivalent(fs::path(port::ScratchFolderOf(Utf8(dir / "link.har"))), other));
#endif

    // A folder that cannot take it: no stream, and the reason.
    EXPECT_EQ(port::OpenScratchFileBeside(Utf8(tmp.Path() / "missing" / "run.har"), strError), nullptr);
    EXPECT_FALSE(strError.empty());
}

#ifdef _WIN32
// Names that differ in case only, or in the way to the folder, are one
// target; so are two hard links of one file.
TEST(SameTargetTest, ComparesNamesWithoutCaseAndWhichFilesExist)
{
    shdtest::CTempDir tmp("same_target_test");
    const fs::path& dir = tmp.Path();
    WriteFile(dir / "a.txt", "x");
    ASSERT_NE(CreateHardLinkW((dir / "b.txt").wstring().c_str(), (dir / "a.txt").wstring().c_str(), nullptr), FALSE);
    EXPECT_TRUE(port::SameTarget(Utf8(dir / "A.TXT"), Utf8(dir / "a.txt")));
    EXPECT_TRUE(port::SameTarget(Utf8(dir / "sub" / ".." / "r.xml"), Utf8(dir / "r.xml")));
    EXPECT_TRUE(port::SameTarget(Utf8(dir / "a.txt"), Utf8(dir / "b.txt")));
    EXPECT_FALSE(port::SameTarget(Utf8(dir / "a.txt"), Utf8(dir / "test.txt")));
}
#else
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

#endif

}  // namespace
