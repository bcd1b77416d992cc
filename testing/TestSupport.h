// Small helpers that several test files share.
#pragma once

#include <gmock/gmock.h>

#ifdef _WIN32
#include <io.h>

#include <random>
#else
#include <unistd.h>
#endif

#include <stdlib.h>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace shdtest {

// The whole text matches the ECMAScript pattern. GoogleTest's own regular
// expressions on Windows know no bracket expressions.
MATCHER_P(MatchesRegex, strPattern, "matches regular expression \"" + std::string(strPattern) + "\"")
{
    return std::regex_match(std::string(arg), std::regex(strPattern));
}

// ASCII (or Latin-1) bytes as wide text, one character per byte: how the
// HTTP layer hands header bytes to its callers.
inline std::wstring Wide(const std::string& strBytes)
{
    std::wstring strWide;
    strWide.reserve(strBytes.size());
    for (char c : strBytes) {
        strWide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    return strWide;
}

// Redirects file descriptor 1 into a temporary file between Start and Stop,
// so that output of the wide console formatter, which writes past the C++
// streams, can be read back in the order it was printed. Expectations are
// best checked after Stop: a failure printed while capturing would land in
// the file.
class CStdoutCapture {
public:
    CStdoutCapture() : m_pFile(std::tmpfile()) {}
    ~CStdoutCapture()
    {
        Stop();
        std::fclose(m_pFile);
    }
    CStdoutCapture(const CStdoutCapture&) = delete;
    CStdoutCapture& operator=(const CStdoutCapture&) = delete;

    void Start()
    {
        if (m_fdSaved >= 0) {
            return;
        }
        std::fflush(stdout);
        m_fdSaved = dup(STDOUT_FILENO);
        dup2(fileno(m_pFile), STDOUT_FILENO);
    }
    void Stop()
    {
        if (m_fdSaved < 0) {
            return;
        }
        std::fflush(stdout);
        dup2(m_fdSaved, STDOUT_FILENO);
        close(m_fdSaved);
        m_fdSaved = -1;
    }

    // Everything captured so far, from the first Start on. Read with pread:
    // the redirected descriptor shares the file offset, which must stay at
    // the end while capturing goes on.
    std::string Text()
    {
        std::fflush(stdout);
        std::string strText;
        char buf[4096];
        off_t offset = 0;
#ifdef _WIN32
        // No pread: the offset is put back after reading from the start.
        const int fd = _fileno(m_pFile);
        const long long llEnd = _lseeki64(fd, 0, SEEK_CUR);
        _lseeki64(fd, 0, SEEK_SET);
        for (int n; (n = _read(fd, buf, sizeof buf)) > 0;) {
            strText.append(buf, static_cast<size_t>(n));
        }
        _lseeki64(fd, llEnd, SEEK_SET);
        (void)offset;
#else
        for (ssize_t n; (n = pread(fileno(m_pFile), buf, sizeof buf, offset)) > 0; offset += n) {
            strText.append(buf, static_cast<size_t>(n));
        }
#endif
        return strText;
    }

private:
    std::FILE* m_pFile;
    int m_fdSaved = -1;
};

// Sets (an empty value: removes) a variable of the process environment.
inline void SetEnv(const std::string& strName, const std::string& strValue)
{
#ifdef _WIN32
    _putenv_s(strName.c_str(), strValue.c_str());
#else
    if (strValue.empty()) {
        unsetenv(strName.c_str());
    } else {
        setenv(strName.c_str(), strValue.c_str(), 1);
    }
#endif
}

// Environment variables as a test found them, put back when it ends, so that
// settings one test makes never reach the next.
class CScopedEnv {
public:
    explicit CScopedEnv(std::vector<std::string> vecNames)
    {
        for (std::string& name : vecNames) {
            const char* pszValue = std::getenv(name.c_str());
            m_vecSaved.emplace_back(std::move(name), pszValue ? std::optional<std::string>(pszValue) : std::nullopt);
        }
    }
    ~CScopedEnv()
    {
        for (const auto& [name, value] : m_vecSaved) {
            SetEnv(name, value ? *value : std::string());
        }
    }
    CScopedEnv(const CScopedEnv&) = delete;
    CScopedEnv& operator=(const CScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_vecSaved;
};

// A fresh folder under /tmp for one test's files, removed with everything in
// it when the test ends.
class CTempDir {
public:
    explicit CTempDir(const std::string& strPrefix)
    {
#ifdef _WIN32
        std::random_device random;
        for (int nTry = 0; nTry < 100 && m_path.empty(); ++nTry) {
            std::error_code ec;
            const auto path = std::filesystem::temp_directory_path(ec) / (strPrefix + "-" + std::to_string(random()));
            if (!ec && std::filesystem::create_directory(path, ec) && !ec) {
                m_path = path;
            }
        }
#else
        std::string strTemplate = "/tmp/" + strPrefix + "-XXXXXX";
        if (mkdtemp(strTemplate.data()) != nullptr) {
            m_path = strTemplate;
        }
#endif
    }
    ~CTempDir()
    {
        std::error_code ec;
        if (!m_path.empty()) {
            std::filesystem::remove_all(m_path, ec);
        }
    }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    // Empty when no folder could be made.
    const std::filesystem::path& Path() const
    {
        return m_path;
    }

private:
    std::filesystem::path m_path;
};

}  // namespace shdtest
