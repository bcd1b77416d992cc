// A file that a Windows program keeps at the root of drive C ("c:\test.txt"):
// there on Windows; on a system without drives, the bare name, in the
// working folder.
#pragma once

#include <string>

namespace port {
inline std::string DriveRootFile(const std::string& strName)
{
#ifdef _WIN32
    return "c:\\" + strName;
#else
    return strName;
#endif
}
}  // namespace port
