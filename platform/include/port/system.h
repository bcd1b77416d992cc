// Which system the program was built for, for the few texts that tell the
// user what to do on it (where to get a program it needs). What the program
// does differently on each system belongs in the layer, not behind this.
#pragma once

#include <string>

namespace port {
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// The system the program runs on, as a page of the run names it for a
// reader: its name, release and machine ("Linux 6.1.0-18-amd64 x86_64",
// "Windows 10.0.19045 x64"). Never empty.
std::string SystemDescription();

// This machine's name as the system tells it, or "" when it does not.
std::string HostName();

}  // namespace port
