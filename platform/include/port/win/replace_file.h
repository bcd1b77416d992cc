// Windows' part of port/replace_file.h: the move that puts the new file in
// place names both files by their whole paths.
#pragma once

#include <string>

namespace port::detail {
struct CReplacementSystemPart {
    std::string strTarget;  // the target's whole path, UTF-8
};
}  // namespace port::detail
