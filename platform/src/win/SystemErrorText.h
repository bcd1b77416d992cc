// The texts of the system's errors where the callers expect the C library's.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

#include "port/errno_text.h"
#include "port/windows.h"

namespace port::detail {

using port::ErrnoText;

// The callers' texts are the C library's: the system's errors that a file
// replacement meets are named by their errno counterparts, the rest by the
// system's own words.
inline std::string SystemErrorText(DWORD dwError)
{
    switch (dwError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
        return ErrnoText(ENOENT);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return ErrnoText(EACCES);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return ErrnoText(EEXIST);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ErrnoText(ENOSPC);
    case ERROR_DIRECTORY:
        return ErrnoText(ENOTDIR);
    case ERROR_FILENAME_EXCED_RANGE:
        return ErrnoText(ENAMETOOLONG);
    case ERROR_INVALID_NAME:
        return ErrnoText(EINVAL);
    default:
        return std::system_category().message(static_cast<int>(dwError));
    }
}

}  // namespace port::detail
