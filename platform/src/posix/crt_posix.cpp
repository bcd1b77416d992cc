// The C run-time calls on POSIX: files opened by wide name, the console's
// set-up, and text leaving as UTF-8 bytes through narrow stdio, so that the
// standard streams never change orientation.
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "../shared/CoreInternal.h"
#include "port/crt.h"

namespace crt {
std::FILE* _wfopen(const wchar_t* path, const wchar_t* mode)
{
    if (path == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Text/binary letters mean nothing here, and an encoding given with
    // ",ccs=" is moot: wide output is written as UTF-8 anyway.
    std::string narrowMode;
    for (const wchar_t* p = mode; *p != L'\0' && *p != L','; ++p) {
        if (*p == L'r' || *p == L'w' || *p == L'a' || *p == L'+' || *p == L'x') {
            narrowMode += static_cast<char>(*p);
        } else if (*p != L't' && *p != L'b' && *p != L' ') {
            // Windows-only hints (caching, commit, inheritance) are dropped.
            if (std::wcschr(L"cnNSRTDL", *p) == nullptr) {
                errno = EINVAL;
                return nullptr;
            }
        }
    }
    if (narrowMode.empty() || std::strchr("rwa", narrowMode[0]) == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const std::string narrowPath = ToUtf8(path);
    return std::fopen(narrowPath.c_str(), narrowMode.c_str());
}

int _isatty(int fd)
{
    return ::isatty(fd);
}

void SetupConsole()
{
    // The program's first call, before any thread starts.
    if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) {  // NOLINT(concurrency-mt-unsafe)
        std::setlocale(LC_ALL, "");                      // NOLINT(concurrency-mt-unsafe)
    }
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}
}  // namespace crt

namespace port::detail {
bool WriteText(std::FILE* stream, const std::wstring& text)
{
    const std::string bytes = EncodeUtf8(text.data(), text.size());
    return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
}
}  // namespace port::detail
