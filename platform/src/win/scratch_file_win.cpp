// The scratch file on Windows: a new file beside the target, opened with no
// sharing and deleted by the system when its last handle closes, which the
// end of the process does however it ends. Paths are UTF-8 at the interface.
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <filesystem>
#include <random>

#include "SystemErrorText.h"
#include "port/crt.h"
#include "port/replace_file.h"
#include "port/scratch_file.h"
#include "port/windows.h"

namespace port {

namespace {
namespace fs = std::filesystem;

std::wstring NewScratchName()
{
    static const wchar_t kChars[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
    constexpr std::size_t kCharCount = sizeof(kChars) / sizeof(wchar_t) - 1;
    std::random_device random;
    std::wstring strName = L".shd-scratch-";
    for (int i = 0; i < 8; ++i) {
        strName += kChars[random() % kCharCount];
    }
    return strName;
}

// A whole path beyond MAX_PATH characters goes to the system in its literal
// form; the folder is absolute (the target's), which that form needs.
std::wstring LongPath(const std::wstring& strPath)
{
    if (strPath.size() < MAX_PATH - 1 || strPath.rfind(L"\\\\", 0) == 0) {
        return strPath;
    }
    return L"\\\\?\\" + strPath;
}
}  // namespace

std::string ScratchFolderOf(const std::string& strPath)
{
    const fs::path target(crt::FromUtf8(ReplaceTarget(strPath)));
    return crt::ToUtf8(target.has_parent_path() ? target.parent_path().wstring() : std::wstring(L"."));
}

std::FILE* OpenScratchFileBeside(const std::string& strPath, std::string& strError)
{
    const std::wstring strDir = crt::FromUtf8(ScratchFolderOf(strPath));
    for (int nTry = 0; nTry < 100; ++nTry) {
        const std::wstring strFile = LongPath(strDir + L"\\" + NewScratchName());
        const HANDLE hFile = CreateFileW(strFile.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE,
                                         nullptr);
        if (hFile == INVALID_HANDLE_VALUE) {
            const DWORD dwError = GetLastError();
            if (dwError == ERROR_FILE_EXISTS || dwError == ERROR_ALREADY_EXISTS) {
                continue;
            }
            strError = detail::SystemErrorText(dwError);
            return nullptr;
        }
        // From here the descriptor owns the handle, and then the stream owns both.
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(hFile), _O_BINARY);
        if (fd < 0) {
            CloseHandle(hFile);
            strError = detail::ErrnoText(EMFILE);
            return nullptr;
        }
        std::FILE* pFile = _fdopen(fd, "w+b");
        if (pFile == nullptr) {
            _close(fd);
            strError = detail::ErrnoText(ENOMEM);
        }
        return pFile;
    }
    strError = detail::ErrnoText(EEXIST);
    return nullptr;
}

}  // namespace port
