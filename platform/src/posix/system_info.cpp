// The system and the machine a run went on, from uname and gethostname.
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "port/system.h"

namespace port {

std::string SystemDescription()
{
    utsname names{};
    if (::uname(&names) != 0) {
        return "Linux";
    }
    return std::string(names.sysname) + " " + names.release + " " + names.machine;
}

std::string HostName()
{
    char szName[HOST_NAME_MAX + 1] = "";
    if (::gethostname(szName, sizeof(szName) - 1) != 0) {
        return std::string();
    }
    return szName;
}

}  // namespace port
