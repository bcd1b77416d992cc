// What both systems' RunChild share: the command a run asks for, standard
// error kept up to its cap, and how the end of a run is told. How the child
// is watched is each system's own.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <system_error>

#include "port/child_process.h"
#include "port/errno_text.h"
#include "port/run_child.h"

namespace port::detail {

inline CChildCommand ChildCommandOf(const CChildRun& run)
{
    CChildCommand command;
    command.strProgram = run.strProgram;
    command.strArg0 = run.strArg0;
    command.vecArgs = run.vecArgs;
    command.streams[0] = CChildStream::Pipe();
    command.streams[1] = run.fdOut >= 0 ? CChildStream::Fd(run.fdOut) : CChildStream::Inherit();
    command.streams[2] = CChildStream::Pipe();
    return command;
}

// Keeps what fits under the cap; the rest was read and is dropped, so that a
// chatty child neither blocks nor fills the memory.
inline void KeepErrors(std::string& strKept, const char* pData, std::size_t nData, std::size_t nMaxKept)
{
    strKept.append(pData, std::min(nData, nMaxKept - std::min(nMaxKept, strKept.size())));
}

// A stop outranks the limit, and both outrank an end seen at the same time:
// the caller asked for the run to end. nErrno says why the end could not be
// told, when it could not.
inline void TellRunEnd(CChildRunResult& result, bool bStopped, bool bTimedOut, bool bEnded,
                       const std::optional<int>& optStatus, int nErrno)
{
    using EEnd = CChildRunResult::EEnd;
    if (bStopped) {
        result.eEnd = EEnd::kStopped;
    } else if (bTimedOut) {
        result.eEnd = EEnd::kTimedOut;
    } else if (bEnded && optStatus) {
        result.eEnd = EEnd::kEnded;
        result.nStatus = *optStatus;
    } else if (result.strError.empty()) {
        result.strError = "cannot wait for the child: " + port::ErrnoText(nErrno);
    }
}

}  // namespace port::detail
