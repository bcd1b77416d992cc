// Which system the program was built for, for the few texts that tell the
// user what to do on it (where to get a program it needs). What the program
// does differently on each system belongs in the layer, not behind this.
#pragma once

namespace port {
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif
}  // namespace port
