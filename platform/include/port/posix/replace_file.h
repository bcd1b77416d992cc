// The POSIX part of port/replace_file.h: the target is named by its folder,
// held open, and its name there, so that a folder renamed meanwhile changes
// nothing.
#pragma once

#include <string>

#include "port/unique_fd.h"

namespace port::detail {
struct CReplacementSystemPart {
    CUniqueFd fdDir;
    std::string strLeaf;  // the target's name in its folder
};
}  // namespace port::detail
