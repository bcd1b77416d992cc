#include "port/scratch_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "port/replace_file.h"
#include "port/unique_fd.h"

namespace port {

std::string ScratchFolderOf(const std::string& strPath)
{
    const std::filesystem::path target(ReplaceTarget(strPath));
    return target.has_parent_path() ? target.parent_path().string() : std::string(".");
}

std::FILE* OpenScratchFileBeside(const std::string& strPath, std::string& strError)
{
    const std::string strDir = ScratchFolderOf(strPath);
    CUniqueFd fd(::open(strDir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd.Valid() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A filesystem without unnamed files: a named one, its name removed
        // at once (a process killed in between leaves it, hidden).
        std::string strTemplate = strDir + "/.shd-scratch-XXXXXX";
        fd.Reset(::mkostemp(strTemplate.data(), O_CLOEXEC));
        if (fd.Valid() && ::unlink(strTemplate.c_str()) != 0) {
            fd.Reset();
        }
    }
    std::FILE* pFile = fd.Valid() ? ::fdopen(fd.Get(), "w+b") : nullptr;
    if (pFile == nullptr) {
        strError = std::generic_category().message(errno);
        return nullptr;
    }
    fd.Release();  // the stream owns it now
    return pFile;
}

}  // namespace port
