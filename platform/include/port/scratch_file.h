// A scratch file: room for what a program gathers while it writes a file and
// copies into that file at the end. Nobody else opens it, and it goes with
// its last handle, however the process ends.
//
// It is made beside the file whose work it serves, in the folder where the
// path's target lies (where that file is going anyway: a folder the user
// chose and can write), never in a system-wide temporary folder, which may be
// read-only, small or another user's choice. Linux: unnamed where the
// filesystem has such files, else named and removed at once. Windows: a
// hidden ".shd-scratch-" name that the system deletes when it is closed.
#pragma once

#include <cstdio>
#include <string>

namespace port {

// A stream open for update ("w+b") on a new, empty scratch file beside the
// path (which need not exist yet); null with the reason, the system's text,
// when it cannot be made.
std::FILE* OpenScratchFileBeside(const std::string& strPath, std::string& strError);

// The folder that OpenScratchFileBeside uses for the path, as messages name it.
std::string ScratchFolderOf(const std::string& strPath);

}  // namespace port
