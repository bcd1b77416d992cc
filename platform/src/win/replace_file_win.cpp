// The file replacement on Windows. Invariants: a new file (".shd-tmp-" and six
// characters, beside the target) exists only while its creator holds it open,
// from CreateFileW to MoveFileExW or its deletion, so that a file of that
// name which nobody holds open is one that a killed process left, and the
// next replacement in the folder removes it. The target is touched once, by
// the move. Paths are UTF-8 at the interface and wide towards the system.
//
// What Windows decides otherwise than the POSIX code: a symbolic link in
// the target's place is replaced itself, not followed; the new file takes
// the folder's inherited permissions, not the old file's; and a target that
// another program holds open without sharing its deletion, or that is
// read-only, is refused ("Permission denied"), where Linux replaces it.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <random>
#include <system_error>

#include "SystemErrorText.h"
#include "port/crt.h"
#include "port/replace_file.h"
#include "port/replace_hooks.h"
#include "port/windows.h"

namespace port {

namespace {
namespace fs = std::filesystem;

constexpr wchar_t kTempPrefix[] = L".shd-tmp-";
constexpr std::size_t kTempPrefixLength = sizeof(kTempPrefix) / sizeof(wchar_t) - 1;
constexpr std::size_t kTempRandomLength = 6;

using detail::ErrnoText;
using detail::SystemErrorText;

std::wstring Wide(const std::string& strPath)
{
    return crt::FromUtf8(strPath);
}

// The system's calls take a whole path of MAX_PATH characters at most unless
// it is given in its literal form; the target's are absolute and made
// canonical first, which that form needs.
std::wstring SystemPath(const std::wstring& strPath)
{
    if (strPath.size() < MAX_PATH - 12 || strPath.rfind(L"\\\\?\\", 0) == 0) {
        return strPath;
    }
    if (strPath.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + strPath.substr(2);
    }
    return L"\\\\?\\" + strPath;
}

bool IsTempName(const std::wstring& strName)
{
    if (strName.size() != kTempPrefixLength + kTempRandomLength ||
        strName.compare(0, kTempPrefixLength, kTempPrefix) != 0) {
        return false;
    }
    for (std::size_t i = kTempPrefixLength; i < strName.size(); ++i) {
        const wchar_t c = strName[i];
        if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'))) {
            return false;
        }
    }
    return true;
}

std::wstring NewTempName()
{
    static const wchar_t kChars[] = L"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    constexpr std::size_t kCharCount = sizeof(kChars) / sizeof(wchar_t) - 1;
    // The system's random source; CREATE_NEW and the retries cover a clash.
    std::random_device random;
    std::wstring strName = kTempPrefix;
    for (std::size_t i = 0; i < kTempRandomLength; ++i) {
        strName += kChars[random() % kCharCount];
    }
    return strName;
}

// New files that killed processes left in the folder. Opening one with no
// sharing at all fails while its creator holds it; one that opens is
// nobody's, and goes when this handle closes.
void RemoveLeftovers(const std::wstring& strDir)
{
    WIN32_FIND_DATAW found{};
    const HANDLE hFind = FindFirstFileW(SystemPath(strDir + L"\\.shd-tmp-*").c_str(), &found);
    if (hFind == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !IsTempName(found.cFileName)) {
            continue;
        }
        const HANDLE hFile = CreateFileW(SystemPath(strDir + L"\\" + found.cFileName).c_str(), DELETE, 0, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                                         nullptr);
        if (hFile != INVALID_HANDLE_VALUE) {
            CloseHandle(hFile);
        }
    } while (FindNextFileW(hFind, &found) != FALSE);
    FindClose(hFind);
}

// The target's folder and its name there, wide.
void SplitTarget(const std::string& strTarget, std::wstring& strDir, std::wstring& strLeaf)
{
    const fs::path target(Wide(strTarget));
    strDir = target.has_parent_path() ? target.parent_path().wstring() : std::wstring(L".");
    strLeaf = target.filename().wstring();
}

bool SameFile(const std::wstring& strA, const std::wstring& strB)
{
    auto Identify = [](const std::wstring& strPath, BY_HANDLE_FILE_INFORMATION& info) {
        const HANDLE hFile = CreateFileW(SystemPath(strPath).c_str(), 0,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (hFile == INVALID_HANDLE_VALUE) {
            return false;
        }
        const bool bOk = GetFileInformationByHandle(hFile, &info) != FALSE;
        CloseHandle(hFile);
        return bOk;
    };
    BY_HANDLE_FILE_INFORMATION infoA{};
    BY_HANDLE_FILE_INFORMATION infoB{};
    return Identify(strA, infoA) && Identify(strB, infoB) && infoA.dwVolumeSerialNumber == infoB.dwVolumeSerialNumber &&
           infoA.nFileIndexHigh == infoB.nFileIndexHigh && infoA.nFileIndexLow == infoB.nFileIndexLow;
}
}  // namespace

// Windows has no unnamed files: every new file is a named one.
void testhooks::SetNoUnnamedFiles(bool /*bNone*/) {}

std::string ReplaceTarget(const std::string& strPath)
{
    std::error_code ec;
    fs::path target = fs::absolute(fs::path(Wide(strPath)), ec);
    if (ec) {
        target = fs::path(Wide(strPath));
    }
    const fs::path dir = fs::weakly_canonical(target.parent_path(), ec);
    if (!ec && !target.filename().empty()) {
        target = dir / target.filename();
    }
    return crt::ToUtf8(target.make_preferred().wstring());
}

bool SameTarget(const std::string& strPathA, const std::string& strPathB)
{
    // Names on Windows do not tell case apart.
    const std::wstring strA = Wide(ReplaceTarget(strPathA));
    const std::wstring strB = Wide(ReplaceTarget(strPathB));
    return CompareStringOrdinal(strA.c_str(), static_cast<int>(strA.size()), strB.c_str(),
                                static_cast<int>(strB.size()), TRUE) == CSTR_EQUAL ||
           SameFile(strA, strB);
}

std::string CheckReplaceable(const std::string& strPath)
{
    if (strPath.empty()) {
        return "an empty path";
    }
    std::wstring strDir;
    std::wstring strLeaf;
    SplitTarget(ReplaceTarget(strPath), strDir, strLeaf);
    const DWORD dwDir = GetFileAttributesW(SystemPath(strDir).c_str());
    if (dwDir == INVALID_FILE_ATTRIBUTES) {
        return SystemErrorText(GetLastError());
    }
    if ((dwDir & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return ErrnoText(ENOTDIR);
    }
    const DWORD dwTarget = GetFileAttributesW(SystemPath(strDir + L"\\" + strLeaf).c_str());
    if (dwTarget != INVALID_FILE_ATTRIBUTES &&
        (dwTarget & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return "not a regular file";
    }
    // The move over a read-only file is refused; say so now, not at the end.
    if (dwTarget != INVALID_FILE_ATTRIBUTES && (dwTarget & FILE_ATTRIBUTE_READONLY) != 0) {
        return ErrnoText(EACCES);
    }
    CFileReplacement replacement;
    std::string strError;
    if (!replacement.Open(strPath, strError)) {
        return strError;
    }
    return std::string();
}

CFileReplacement::~CFileReplacement()
{
    Discard();
}

void CFileReplacement::Discard()
{
    m_fd.Reset();
    if (!m_strTemp.empty()) {
        DeleteFileW(Wide(m_strTemp).c_str());
    }
    m_strTemp.clear();
}

bool CFileReplacement::Open(const std::string& strPath, std::string& strError)
{
    Discard();
    std::wstring strDir;
    std::wstring strLeaf;
    SplitTarget(ReplaceTarget(strPath), strDir, strLeaf);
    if (strLeaf.empty() || strLeaf == L"." || strLeaf == L"..") {
        strError = ErrnoText(EISDIR);
        return false;
    }
    m_system.strTarget = crt::ToUtf8(SystemPath(strDir + L"\\" + strLeaf));
    const DWORD dwDir = GetFileAttributesW(SystemPath(strDir).c_str());
    if (dwDir == INVALID_FILE_ATTRIBUTES || (dwDir & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        strError = dwDir == INVALID_FILE_ATTRIBUTES ? SystemErrorText(GetLastError()) : ErrnoText(ENOTDIR);
        return false;
    }
    RemoveLeftovers(strDir);
    for (int nTry = 0; nTry < 100; ++nTry) {
        const std::wstring strTemp = SystemPath(strDir + L"\\" + NewTempName());
        // Only the move may share it (it opens the file for deletion); a
        // leftover sweep elsewhere asks for no sharing and is refused.
        const HANDLE hFile = CreateFileW(strTemp.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (hFile == INVALID_HANDLE_VALUE) {
            const DWORD dwError = GetLastError();
            if (dwError == ERROR_FILE_EXISTS || dwError == ERROR_ALREADY_EXISTS) {
                continue;
            }
            strError = SystemErrorText(dwError);
            return false;
        }
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(hFile), _O_BINARY);
        if (fd < 0) {
            CloseHandle(hFile);
            DeleteFileW(strTemp.c_str());
            strError = ErrnoText(EMFILE);
            return false;
        }
        m_fd.Reset(fd);
        m_strTemp = crt::ToUtf8(strTemp);
        return true;
    }
    strError = ErrnoText(EEXIST);
    return false;
}

bool CFileReplacement::Commit(std::string& strError)
{
    if (!m_fd.Valid()) {
        strError = ErrnoText(EBADF);
        return false;
    }
    const auto hFile = reinterpret_cast<HANDLE>(_get_osfhandle(m_fd.Get()));
    if (FlushFileBuffers(hFile) == FALSE) {
        strError = SystemErrorText(GetLastError());
        Discard();
        return false;
    }
    // Moved while still held open, so that no sweep takes it in between; the
    // write-through returns once the move itself is on the disk.
    if (MoveFileExW(Wide(m_strTemp).c_str(), Wide(m_system.strTarget).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == FALSE) {
        strError = SystemErrorText(GetLastError());
        Discard();
        return false;
    }
    m_strTemp.clear();
    m_fd.Reset();
    return true;
}

}  // namespace port
