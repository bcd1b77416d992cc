// The POSIX part of port/child_process.h: the child is its process id and
// its pidfd, which the public class keeps itself.
#pragma once

#include <sys/resource.h>

namespace port::detail {
struct CChildSystemPart {};
}  // namespace port::detail
