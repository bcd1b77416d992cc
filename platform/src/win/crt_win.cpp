// The C run-time calls that the shared formatter stands on. The formatter's
// output never passes through the C run-time's own wide print functions: with
// mingw's C++ those read "%s" as narrow text. A console gets the wide text
// through WriteConsoleW; a file or a pipe gets UTF-8.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../shared/CoreInternal.h"
#include "port/crt.h"

namespace {
bool IsConsole(HANDLE h)
{
    DWORD dwMode = 0;
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &dwMode) != FALSE;
}

// Whether a write to h failed because the reader of its pipe has gone: the
// system says so by ERROR_NO_DATA (Wine: ERROR_PIPE_NOT_CONNECTED; or
// ERROR_BROKEN_PIPE), which the C run-time passes on as EINVAL, an errno
// that a closed pipe shares with real faults.
bool ReaderHasGone(HANDLE h)
{
    const DWORD dwError = GetLastError();
    return (dwError == ERROR_NO_DATA || dwError == ERROR_PIPE_NOT_CONNECTED || dwError == ERROR_BROKEN_PIPE) &&
           GetFileType(h) == FILE_TYPE_PIPE;
}
}  // namespace

namespace port::detail {
bool WriteText(std::FILE* stream, const std::wstring& text)
{
    const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (IsConsole(h)) {
        // What the stream holds goes first, so that the order stays.
        std::fflush(stream);
        DWORD dwWritten = 0;
        return ::WriteConsoleW(h, text.data(), static_cast<DWORD>(text.size()), &dwWritten, nullptr) != FALSE &&
               dwWritten == text.size();
    }
    const std::string bytes = EncodeUtf8(text.data(), text.size());
    SetLastError(0);
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size()) {
        return true;
    }
    // Told as on Linux, where a reader that went away is no write error.
    if (ReaderHasGone(h)) {
        errno = EPIPE;
    }
    return false;
}
}  // namespace port::detail

namespace crt {
std::FILE* _wfopen(const wchar_t* path, const wchar_t* mode)
{
    if (path == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return ::_wfopen(path, mode);
}

int _isatty(int fd)
{
    return ::_isatty(fd);
}

void SetupConsole()
{
    // The C run-time has no line buffering: every print is written at once,
    // so that a pipe sees each line as it is printed.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

}  // namespace crt
