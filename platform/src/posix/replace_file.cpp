// Invariants: a named new file exists only while its creator holds an
// exclusive flock on it (from its creation, or from the link of an unnamed
// one, to its rename or removal), so that an unlocked file with such a name
// is one that a killed process left, and only its owner may remove it. The
// target is touched once, by the rename.
#include "port/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "port/errno_text.h"
#include "port/replace_hooks.h"

namespace port {

namespace {
namespace fs = std::filesystem;

constexpr char kTempPrefix[] = ".shd-tmp-";
constexpr std::size_t kTempPrefixLength = sizeof(kTempPrefix) - 1;
constexpr std::size_t kTempRandomLength = 6;
// More than any chain of links a user makes on purpose; the kernel's own limit.
constexpr int kMaxLinkHops = 40;

std::atomic<bool> g_bNoUnnamedFiles{false};

bool IsTempName(const char* pszName)
{
    if (std::strncmp(pszName, kTempPrefix, kTempPrefixLength) != 0 ||
        std::strlen(pszName) != kTempPrefixLength + kTempRandomLength) {
        return false;
    }
    for (const char* p = pszName + kTempPrefixLength; *p != '\0'; ++p) {
        const bool bAlnum = (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z');
        if (!bAlnum) {
            return false;
        }
    }
    return true;
}

std::string NewTempName()
{
    static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    unsigned char bytes[kTempRandomLength] = {};
    if (::getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
        // Only the chance of a clash grows; O_EXCL and the retries cover it.
        static std::atomic<unsigned> s_uCounter{0};
        const unsigned uSeed = static_cast<unsigned>(::getpid()) * 7919u + s_uCounter++;
        for (std::size_t i = 0; i < sizeof(bytes); ++i) {
            bytes[i] = static_cast<unsigned char>(uSeed >> (i * 5));
        }
    }
    std::string strName = kTempPrefix;
    for (const unsigned char b : bytes) {
        strName += kChars[b % (sizeof(kChars) - 1)];
    }
    return strName;
}

bool SameInode(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name in the folder still names the open file.
bool StillNamed(int fdDir, const std::string& strName, int fd)
{
    struct stat stName {};
    struct stat stOpen {};
    return ::fstatat(fdDir, strName.c_str(), &stName, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &stOpen) == 0 &&
           SameInode(stName, stOpen);
}

// New files that killed processes of this user left in the folder.
void RemoveLeftovers(int fdDir)
{
    CUniqueFd fdList(::openat(fdDir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* pDir = fdList.Valid() ? ::fdopendir(fdList.Get()) : nullptr;
    if (pDir == nullptr) {
        return;
    }
    fdList.Release();  // the listing owns it now, and closedir closes it
    // readdir is safe on a stream that no other thread reads.
    while (const dirent* pEntry = ::readdir(pDir)) {  // NOLINT(concurrency-mt-unsafe)
        if (!IsTempName(pEntry->d_name)) {
            continue;
        }
        CUniqueFd fd(::openat(fdDir, pEntry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            continue;
        }
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0 && StillNamed(fdDir, pEntry->d_name, fd.Get())) {
            ::unlinkat(fdDir, pEntry->d_name, 0);
        }
    }
    ::closedir(pDir);
}

std::string FollowLinks(std::string strPath)
{
    for (int nHop = 0; nHop < kMaxLinkHops; ++nHop) {
        struct stat st {};
        if (::lstat(strPath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            break;
        }
        std::string strLink(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
        const ssize_t nLength = ::readlink(strPath.c_str(), strLink.data(), strLink.size());
        if (nLength <= 0 || static_cast<std::size_t>(nLength) >= strLink.size()) {
            break;
        }
        strLink.resize(static_cast<std::size_t>(nLength));
        const fs::path link(strLink);
        strPath = link.is_absolute() ? strLink : (fs::path(strPath).parent_path() / link).string();
    }
    return strPath;
}

// The target's folder and its name there.
void SplitTarget(const std::string& strTarget, std::string& strDir, std::string& strLeaf)
{
    const fs::path target(strTarget);
    strDir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
    strLeaf = target.filename().string();
}
}  // namespace

void testhooks::SetNoUnnamedFiles(bool bNone)
{
    g_bNoUnnamedFiles = bNone;
}

std::string ReplaceTarget(const std::string& strPath)
{
    std::error_code ec;
    fs::path target = fs::absolute(FollowLinks(strPath), ec);
    if (ec) {
        target = FollowLinks(strPath);
    }
    const fs::path dir = fs::weakly_canonical(target.parent_path(), ec);
    if (!ec && !target.filename().empty()) {
        target = dir / target.filename();
    }
    return target.string();
}

bool SameTarget(const std::string& strPathA, const std::string& strPathB)
{
    const std::string strA = ReplaceTarget(strPathA);
    const std::string strB = ReplaceTarget(strPathB);
    struct stat stA {};
    struct stat stB {};
    return strA == strB || (::stat(strA.c_str(), &stA) == 0 && ::stat(strB.c_str(), &stB) == 0 && SameInode(stA, stB));
}

std::string CheckReplaceable(const std::string& strPath)
{
    if (strPath.empty()) {
        return "an empty path";
    }
    std::string strDir;
    std::string strLeaf;
    SplitTarget(ReplaceTarget(strPath), strDir, strLeaf);
    CUniqueFd fdDir(::open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fdDir.Valid()) {
        return ErrnoText(errno);
    }
    // fstatat, never open: a FIFO would block the opening until a reader came.
    struct stat stTarget {};
    const bool bExists = ::fstatat(fdDir.Get(), strLeaf.c_str(), &stTarget, AT_SYMLINK_NOFOLLOW) == 0;
    if (bExists && !S_ISREG(stTarget.st_mode)) {
        return "not a regular file";
    }
    struct stat stDir {};
    if (::fstat(fdDir.Get(), &stDir) != 0) {
        return ErrnoText(errno);
    }
    // The rename over the old file removes its name from the folder.
    const uid_t uid = ::geteuid();
    if (bExists && (stDir.st_mode & S_ISVTX) != 0 && uid != 0 && stTarget.st_uid != uid && stDir.st_uid != uid) {
        return "another user's file in a folder with the sticky bit: only its owner may replace it";
    }
    if (::faccessat(fdDir.Get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return ErrnoText(errno);
    }
    CFileReplacement replacement;
    std::string strError;
    if (!replacement.Open(strPath, strError)) {
        return strError;
    }
    return std::string();
}

CFileReplacement::~CFileReplacement()
{
    Discard();
}

void CFileReplacement::Discard()
{
    if (!m_strTemp.empty() && m_system.fdDir.Valid()) {
        ::unlinkat(m_system.fdDir.Get(), m_strTemp.c_str(), 0);
    }
    m_strTemp.clear();
    m_fd.Reset();
}

bool CFileReplacement::Open(const std::string& strPath, std::string& strError)
{
    Discard();
    std::string strDir;
    SplitTarget(ReplaceTarget(strPath), strDir, m_system.strLeaf);
    if (m_system.strLeaf.empty() || m_system.strLeaf == "." || m_system.strLeaf == "..") {
        strError = ErrnoText(EISDIR);
        return false;
    }
    m_system.fdDir.Reset(::open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_system.fdDir.Valid()) {
        strError = ErrnoText(errno);
        return false;
    }
    RemoveLeftovers(m_system.fdDir.Get());
    if (!g_bNoUnnamedFiles) {
        m_fd.Reset(::openat(m_system.fdDir.Get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
        // Locked before it ever has a name, so that nobody takes it for a leftover.
        if (m_fd.Valid() && ::flock(m_fd.Get(), LOCK_EX) == 0) {
            return true;
        }
        m_fd.Reset();
    }
    // A filesystem without unnamed files: a named one, locked at once.
    for (int nTry = 0; nTry < 100; ++nTry) {
        const std::string strName = NewTempName();
        CUniqueFd fd(
            ::openat(m_system.fdDir.Get(), strName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd.Valid()) {
            if (errno == EEXIST) {
                continue;
            }
            strError = ErrnoText(errno);
            return false;
        }
        // Another process may have taken it for a leftover in the moment
        // before the lock: then it is gone, or about to be.
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0 || !StillNamed(m_system.fdDir.Get(), strName, fd.Get())) {
            continue;
        }
        m_fd = std::move(fd);
        m_strTemp = strName;
        return true;
    }
    strError = ErrnoText(EEXIST);
    return false;
}

bool CFileReplacement::Commit(std::string& strError)
{
    if (!m_fd.Valid()) {
        strError = ErrnoText(EBADF);
        return false;
    }
    struct stat stOld {};
    if (::fstatat(m_system.fdDir.Get(), m_system.strLeaf.c_str(), &stOld, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(stOld.st_mode) && ::fchmod(m_fd.Get(), stOld.st_mode & 07777) != 0) {
        strError = ErrnoText(errno);
        Discard();
        return false;
    }
    if (::fsync(m_fd.Get()) != 0) {
        strError = ErrnoText(errno);
        Discard();
        return false;
    }
    // An unnamed file needs a name of its own before a rename can put it in
    // place: linkat cannot replace the target. Without the right to link by
    // descriptor, /proc gives the same file a path.
    const std::string strProcPath = "/proc/self/fd/" + std::to_string(m_fd.Get());
    for (int nTry = 0; m_strTemp.empty() && nTry < 100; ++nTry) {
        const std::string strName = NewTempName();
        if (::linkat(m_fd.Get(), "", m_system.fdDir.Get(), strName.c_str(), AT_EMPTY_PATH) == 0 ||
            (errno != EEXIST &&
             ::linkat(AT_FDCWD, strProcPath.c_str(), m_system.fdDir.Get(), strName.c_str(), AT_SYMLINK_FOLLOW) == 0)) {
            m_strTemp = strName;
        } else if (errno != EEXIST) {
            strError = ErrnoText(errno);
            Discard();
            return false;
        }
    }
    if (m_strTemp.empty() ||
        ::renameat(m_system.fdDir.Get(), m_strTemp.c_str(), m_system.fdDir.Get(), m_system.strLeaf.c_str()) != 0) {
        strError = ErrnoText(m_strTemp.empty() ? EEXIST : errno);
        Discard();
        return false;
    }
    m_strTemp.clear();
    // The rename is done; a folder that cannot be synced (some filesystems
    // refuse it) only leaves it to the system's own time.
    ::fsync(m_system.fdDir.Get());
    m_fd.Reset();
    return true;
}

}  // namespace port
