// Replacing a file so that a reader sees the old one or the new one, never
// half of one, and a crash at any point leaves the old one as it was.
//
// The new content goes into a file of its own in the target's folder: an
// unnamed one where the filesystem has them, so that a process killed while
// it writes leaves nothing behind; else one with a fixed-length name that
// does not grow with the target's (".shd-tmp-" and six characters), locked
// while in use, so that a later replacement in that folder recognises one a
// killed process left and removes it. Commit gives it the old file's mode (a
// new file gets the usual mode under the umask), syncs it, puts it in the
// target's place in one rename and syncs the folder.
//
// A target that is a symbolic link is followed, a dangling one too: the file
// it leads to is replaced and the link stays.
#pragma once

#include <string>

#include "port/unique_fd.h"
#ifdef _WIN32
#include "port/win/replace_file.h"
#else
#include "port/posix/replace_file.h"
#endif

namespace port {

// Where a write to the path lands: symbolic links of its last part followed,
// dangling ones included, made absolute and with its folder's own links
// resolved where the folder exists. Two paths name the same file when their
// targets are equal (or, for files that exist, when they are one file).
std::string ReplaceTarget(const std::string& strPath);
bool SameTarget(const std::string& strPathA, const std::string& strPathB);

// Whether a replacement of the path could be made, decided without blocking
// and without leaving a file behind: the target must be a regular file or
// not exist, this user must be able to put a new file in its folder and
// remove the old one there (a folder with the sticky bit lets only the
// file's or the folder's owner do it). Returns the reason it cannot, or "".
std::string CheckReplaceable(const std::string& strPath);

class CFileReplacement {
public:
    CFileReplacement() = default;
    // Without a Commit the new content is dropped and the target stays.
    ~CFileReplacement();
    CFileReplacement(const CFileReplacement&) = delete;
    CFileReplacement& operator=(const CFileReplacement&) = delete;

    // Makes the new, empty file beside the target. False with the reason.
    bool Open(const std::string& strPath, std::string& strError);
    // Where the new content is written; the object keeps owning it.
    int Fd() const { return m_fd.Get(); }
    // Puts the written content in the target's place. False with the reason;
    // the target then stays as it was and nothing is left behind.
    bool Commit(std::string& strError);

private:
    void Discard();

    CUniqueFd m_fd;
    std::string m_strTemp;                    // the new file's name, "" while it has none
    detail::CReplacementSystemPart m_system;  // how the system names the target
};

}  // namespace port
