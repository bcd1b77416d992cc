// A file's name as the program holds it, in bytes, and as the standard
// library's file system calls take it: the same bytes on Linux, where names
// are bytes; wide text from UTF-8 on Windows, where names are wide.
#pragma once

#include <filesystem>
#include <string>

#ifdef _WIN32
#include "port/crt.h"
#endif

namespace port {

inline std::filesystem::path FilePath(const std::string& strPath)
{
#ifdef _WIN32
    return std::filesystem::path(crt::FromUtf8(strPath));
#else
    return std::filesystem::path(strPath);
#endif
}

// The bytes of a name back, the same way.
inline std::string PathText(const std::filesystem::path& path)
{
#ifdef _WIN32
    return crt::ToUtf8(path.wstring());
#else
    return path.string();
#endif
}
}  // namespace port
