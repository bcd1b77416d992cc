/*
 * Checks the files a run is going to write and turns the program's wide arguments back into bytes.
 * Paths are handled as byte strings throughout, so that a name that is not UTF-8 keeps its bytes
 * and can still be shown in a message. OutputPathsError goes through the outputs in a fixed order
 * and returns the first problem as a usage error; an empty string means that none was found.
 */
#include "StartChecks.h"

#include <system_error>

#include "port/crt.h"
#include "port/escape.h"
#include "port/replace_file.h"
#include "port/system.h"

namespace shdapp {

namespace {

constexpr const char* kMemoryLogWhat = "the memory sub-test's log file (--memory-log, SHD_MEMORY_LOG)";

// These values are lone low surrogates, which valid text does not contain. Each carries one byte
// from 0x80 to 0xFF, offset by 0xDC00: 0xDCE9 is the byte 0xE9.
bool IsEscapedByte(wchar_t ch)
{
    return static_cast<unsigned long>(ch) >= 0xDC80 && static_cast<unsigned long>(ch) <= 0xDCFF;
}

bool IsUtf8Text(const std::string& strBytes)
{
    // Judged by the round trip: the bytes count as UTF-8 when decoding and encoding them gives the
    // same bytes back.
    return crt::ToUtf8(crt::FromUtf8(strBytes)) == strBytes;
}

// Bytes that are not UTF-8 shown as "\xHH", the rest escaped as any outside text.
std::string Shown(const std::string& strBytes)
{
    std::string strOut;
    for (std::size_t i = 0; i < strBytes.size();) {
        // Tries pieces of one to four bytes, the longest a UTF-8 character can be, until one is
        // valid. For C3 A9 the first byte alone fails and the two together pass, so they are
        // escaped as one character.
        std::size_t nEnd = i + 1;
        while (nEnd <= strBytes.size() && nEnd - i <= 4 && !IsUtf8Text(strBytes.substr(i, nEnd - i))) {
            ++nEnd;
        }
        // No piece starting here is valid, so this one byte is shown in hex and the search resumes
        // at the next byte.
        if (nEnd > strBytes.size() || nEnd - i > 4) {
            static const char kHex[] = "0123456789ABCDEF";
            // Unsigned, because a negative char shifted right would index outside kHex. 0xE9 gives
            // 14 and 9, shown as "\xE9".
            const auto uByte = static_cast<unsigned char>(strBytes[i]);
            strOut += std::string("\\x") + kHex[uByte >> 4] + kHex[uByte & 0xF];
            ++i;
        } else {
            strOut += port::EscapeOutsideText(strBytes.substr(i, nEnd - i));
            i = nEnd;
        }
    }
    return strOut;
}

struct COtherOutput {
    std::string strPath;
    const char* pszWhat;  // "the report (--report)"
};

std::string WrittenPathError(const char* pszOption, const char* pszNoun, const std::string& strPath,
                             const std::vector<COtherOutput>& vecOthers)
{
    // Two names of one file, through a link or not, even one that does not
    // exist yet: the one would overwrite the other.
    for (const COtherOutput& other : vecOthers) {
        // An output that was not asked for has an empty path and is skipped.
        if (!other.strPath.empty() && port::SameTarget(strPath, other.strPath)) {
            return UsageError(std::string(pszOption) + " \"" + Shown(strPath) + "\" is " + other.pszWhat +
                              ": the one would overwrite the other");
        }
    }
    const std::string strWhy = port::CheckReplaceable(strPath);
    if (!strWhy.empty()) {
        return UsageError(std::string("cannot write ") + pszNoun + " \"" + Shown(strPath) + "\": " + strWhy);
    }
    return std::string();
}

// The log is opened as the memory sub-test always opened it; only a FIFO
// would hold the run at the opening until a reader came (/dev/null and the
// like stay welcome).
std::string MemoryLogError(const std::string& strPath)
{
    if (!IsUtf8Text(strPath)) {
        return UsageError(std::string(kMemoryLogWhat) + " \"" + Shown(strPath) +
                          "\" is not UTF-8 text: the memory sub-test opens its log by a name in text, which cannot "
                          "carry it");
    }
    std::error_code ec;
    // status follows links, so a link to a FIFO is caught too. With the error code it does not
    // throw for a log that does not exist yet, which passes.
    if (std::filesystem::status(FilePath(strPath), ec).type() == std::filesystem::file_type::fifo) {
        return UsageError(std::string("cannot write ") + kMemoryLogWhat + " \"" + Shown(strPath) +
                          "\": a FIFO, which would hold the run until a reader came");
    }
    return std::string();
}

}  // namespace

std::string ShownPath(const std::string& strPath)
{
    return Shown(strPath);
}

std::vector<std::string> ArgumentsAsBytes(int argc, const wchar_t* const argv[])
{
    std::vector<std::string> vecArgs;
    // Starts at 1 to leave out the program's name, so the first entry is the first real argument.
    for (int i = 1; i < argc; ++i) {
        std::string strBytes;
        for (const wchar_t* p = argv[i]; *p != L'\0'; ++p) {
            // An escaped byte goes back as the single raw byte it stands for; encoding it like the
            // other characters would change the file name.
            strBytes += IsEscapedByte(*p) ? std::string(1, static_cast<char>(static_cast<unsigned long>(*p) - 0xDC00))
                                          : crt::ToUtf8(std::wstring(1, *p));
        }
        vecArgs.push_back(std::move(strBytes));
    }
    return vecArgs;
}

std::string OutputPathsError(const CRunOptions& options, const CSettingValues& values, const std::string& strGnuplot)
{
    // The log comes first and without a condition, since it has a path even when no option names
    // one. Each later check runs only while no error has been found.
    std::string strError = MemoryLogError(values.strMemoryLog);
    if (strError.empty() && !options.strReport.empty()) {
        strError = WrittenPathError("--report", "the report", options.strReport,
                                    {{values.strMemoryLog, kMemoryLogWhat}});
    }
    if (strError.empty() && !options.strHar.empty()) {
        strError = WrittenPathError("--har", "the HTTP archive", options.strHar,
                                    {{options.strReport, "the report (--report)"},
                                     {options.strPlot, "the picture (--plot)"},
                                     {values.strMemoryLog, kMemoryLogWhat}});
    }
    if (strError.empty() && !options.strHtml.empty()) {
        strError = WrittenPathError("--html", "the page", options.strHtml,
                                    {{options.strReport, "the report (--report)"},
                                     {options.strPlot, "the picture (--plot)"},
                                     {options.strHar, "the HTTP archive (--har)"},
                                     {values.strMemoryLog, kMemoryLogWhat}});
    }
    if (strError.empty() && !options.strPlot.empty()) {
        // Asked before the path is looked at: without gnuplot there is no picture to write,
        // wherever it would go.
        if (strGnuplot.empty()) {
            return UsageError(port::kWindows
                                  ? "--plot needs gnuplot, which is not installed (gnuplot.exe not found on PATH): "
                                    "install gnuplot for Windows and put its bin folder on PATH"
                                  : "--plot needs gnuplot, which is not installed (not found on PATH): install the "
                                    "Debian package gnuplot-nox");
        }
        // The archive and the page are absent from this list because their own checks above
        // already compared them with the picture. Each pair of outputs is compared once, so a new
        // output has to be compared with all the others somewhere in this function.
        strError = WrittenPathError("--plot", "the picture", options.strPlot,
                                    {{options.strReport, "the report (--report)"},
                                     {values.strMemoryLog, kMemoryLogWhat}});
    }
    return strError;
}

}  // namespace shdapp
