// The C library's words for an errno value, the same on both systems, for the
// error lines that name why a file or a child failed.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace port {

// A call that failed without saying why (errno 0) is named as an I/O error
// rather than as "Success".
inline std::string ErrnoText(int nErrno)
{
    return std::generic_category().message(nErrno != 0 ? nErrno : EIO);
}

}  // namespace port
