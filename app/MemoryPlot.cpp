#include "MemoryPlot.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>

#include <thread>

#include "port/crt.h"
#include "port/windows.h"
#else
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <optional>
#include <sstream>
#include <system_error>

#include "port/escape.h"
#include "port/replace_file.h"

namespace shdapp {

namespace {
namespace fs = std::filesystem;

DWORD NearestRank(const std::vector<DWORD>& vecSorted, unsigned nPercent)
{
    // ceil(p/100 * n), in whole numbers so that 90 % of 1000 is exactly 900.
    const std::size_t nRank = (vecSorted.size() * nPercent + 99) / 100;
    return vecSorted[std::max<std::size_t>(nRank, 1) - 1];
}

// A gnuplot single-quoted string takes every character as it is but the
// quote, which is doubled; control characters are made visible first, so
// that a title cannot end the script's line.
std::string GnuplotQuoted(const std::string& strText)
{
    std::string strOut = "'";
    for (const char c : port::EscapeOutsideText(strText)) {
        strOut += c;
        if (c == '\'') {
            strOut += '\'';
        }
    }
    return strOut + "'";
}

std::string ErrnoText(int nErrno)
{
    return std::generic_category().message(nErrno != 0 ? nErrno : EIO);
}

// The first line gnuplot said on standard error: the reason it gives. It is
// text from outside: escaped, and cut short.
std::string FirstLine(const std::string& strText)
{
    constexpr std::size_t kMaxReason = 300;
    std::size_t nStart = strText.find_first_not_of("\r\n \t");
    if (nStart == std::string::npos) {
        return std::string();
    }
    const std::size_t nEnd = strText.find_first_of("\r\n", nStart);
    std::string strLine = strText.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
    const bool bCut = strLine.size() > kMaxReason;
    if (bCut) {
        strLine.resize(kMaxReason);
    }
    return port::EscapeOutsideText(strLine) + (bCut ? "..." : "");
}

std::string Seconds(std::chrono::milliseconds limit)
{
    const auto llMs = static_cast<long long>(limit.count());
    return llMs % 1000 == 0 ? std::to_string(llMs / 1000) + " s" : std::to_string(llMs) + " ms";
}

#ifndef _WIN32
// A write to a pipe whose reader has gone must fail with EPIPE, not end the
// process: SIGPIPE is held back in this thread while gnuplot draws, and one
// that the drawing raised is taken away before the mask is restored.
class CSigPipeHeld {
public:
    CSigPipeHeld()
    {
        sigemptyset(&m_setPipe);
        sigaddset(&m_setPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_setPipe, &m_setOld);
    }
    ~CSigPipeHeld()
    {
        if (!sigismember(&m_setOld, SIGPIPE)) {
            const timespec zero{};
            while (::sigtimedwait(&m_setPipe, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_setOld, nullptr);
    }
    CSigPipeHeld(const CSigPipeHeld&) = delete;
    CSigPipeHeld& operator=(const CSigPipeHeld&) = delete;

private:
    sigset_t m_setPipe;
    sigset_t m_setOld;
};
#endif

// gnuplot's verdict on its drawing, from how it ended and what it said.
bool Judge(int nStatus, bool bScriptTaken, int nWriteErrno, const std::string& strStderr, std::string& strError)
{
    const bool bExited = port::ExitedNormally(nStatus);
    if (bExited && port::ExitCodeOf(nStatus) == 0 && bScriptTaken) {
        return true;
    }
    if (port::EndingSignalOf(nStatus) != 0) {
        strError = "gnuplot ended by signal " + std::to_string(port::EndingSignalOf(nStatus));
    } else if (bExited && port::ExitCodeOf(nStatus) != 0) {
        strError = "gnuplot ended with status " + std::to_string(port::ExitCodeOf(nStatus));
    } else {
        strError = "gnuplot did not take its script: " + ErrnoText(nWriteErrno);
    }
    const std::string strWhy = FirstLine(strStderr);
    if (!strWhy.empty()) {
        strError += ": " + strWhy;
    }
    return false;
}

// A drawing that the run stopped or that ran out of its time: the reason,
// and true; false for one that ended of itself.
bool EndedEarly(bool bStopped, bool bTimedOut, std::chrono::milliseconds limit, const std::string& strStderr,
                std::string& strError)
{
    if (bStopped) {
        strError = "the run was stopped while gnuplot drew: gnuplot was ended";
        return true;
    }
    if (bTimedOut) {
        strError = "gnuplot did not finish within " + Seconds(limit) + ": it was ended with what it had started";
        const std::string strWhy = FirstLine(strStderr);
        if (!strWhy.empty()) {
            strError += "; it said: " + strWhy;
        }
        return true;
    }
    return false;
}

#ifndef _WIN32
// Runs gnuplot with the script on its standard input and its standard output
// going to fdOut, within the limit. One loop feeds the script, reads standard
// error (the first kMaxErrorKept bytes kept, the rest read and dropped, so a
// chatty gnuplot can neither block nor fill the memory) and watches for the
// end of gnuplot itself: not for the end of its standard error, which a
// process it started may hold open. When gnuplot has ended, is out of time or
// is stopped, its process group is killed, so nothing it started outlives it.
bool RunGnuplot(const std::string& strGnuplot, const std::string& strScript, int fdOut, std::chrono::milliseconds limit,
                CDrawingStop* pStop, std::string& strError)
{
    constexpr std::size_t kMaxErrorKept = 64 * 1024;
    port::CChildCommand command;
    command.strProgram = strGnuplot;
    command.strArg0 = "gnuplot";
    command.streams[0] = port::CChildStream::Pipe();
    command.streams[1] = port::CChildStream::Fd(fdOut);
    command.streams[2] = port::CChildStream::Pipe();
    const CSigPipeHeld sigPipeHeld;
    port::CChildProcess gnuplot;
    if (pStop != nullptr ? !pStop->Start(gnuplot, command, strError) : !gnuplot.Start(command, strError)) {
        return false;
    }
    port::CUniqueFd& fdIn = gnuplot.PipeEnd(0);
    port::CUniqueFd& fdErr = gnuplot.PipeEnd(2);
    ::fcntl(fdIn.Get(), F_SETFL, O_NONBLOCK);
    ::fcntl(fdErr.Get(), F_SETFL, O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t nWritten = 0;
    int nWriteErrno = 0;
    std::string strStderr;
    bool bEnded = false;
    bool bTimedOut = false;
    bool bStopped = false;
    std::optional<int> optReaped;
    const auto ReadErrors = [&] {
        char szBuffer[65536];
        ssize_t nRead = 0;
        // A bounded number of reads at a time, so that a gnuplot that never
        // stops writing cannot keep the loop from its deadline.
        for (int nReads = 0; nReads < 64 && (nRead = ::read(fdErr.Get(), szBuffer, sizeof(szBuffer))) > 0; ++nReads) {
            const std::size_t nKeep = std::min(static_cast<std::size_t>(nRead), kMaxErrorKept - strStderr.size());
            strStderr.append(szBuffer, nKeep);
        }
        if (nRead == 0) {
            fdErr.Reset();
        }
    };
    while (!bEnded) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            bTimedOut = true;
            break;
        }
        pollfd fds[4] = {{fdIn.Get(), POLLOUT, 0},
                         {fdErr.Get(), POLLIN, 0},
                         {gnuplot.EndFd(), POLLIN, 0},
                         {pStop != nullptr ? pStop->WakeFd() : -1, POLLIN, 0}};
        // Without a pidfd the end is looked for every 20 ms.
        const int nWaitMs = gnuplot.EndFd() >= 0 ? static_cast<int>(left.count() + 1)
                                                 : static_cast<int>(std::min<long long>(left.count() + 1, 20));
        if (::poll(fds, 4, nWaitMs) < 0 && errno != EINTR) {
            strError = ErrnoText(errno);
            break;
        }
        if (fdIn.Valid() && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n = ::write(fdIn.Get(), strScript.data() + nWritten, strScript.size() - nWritten);
            if (n > 0) {
                nWritten += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                nWriteErrno = errno;  // EPIPE: gnuplot stopped reading; SIGPIPE is ignored
                fdIn.Reset();
            }
            if (nWritten == strScript.size()) {
                fdIn.Reset();  // the end of the script
            }
        }
        if (fdErr.Valid() && fds[1].revents != 0) {
            ReadErrors();
        }
        if (pStop != nullptr && pStop->Stopped()) {
            bStopped = true;
            break;
        }
        if (gnuplot.EndFd() >= 0) {
            bEnded = (fds[2].revents & POLLIN) != 0;
        } else {
            // No pidfd: the end is seen by reaping; the group keeps the
            // number it had.
            const pid_t pgid = gnuplot.Pid();
            optReaped = gnuplot.TryWait();
            if (optReaped) {
                ::kill(-pgid, SIGKILL);
                bEnded = true;
            }
        }
    }
    if (pStop != nullptr) {
        pStop->Ended();
    }
    // gnuplot has ended (not yet reaped, so its group keeps its number) or
    // must end now: either way what is left of its group goes.
    const std::optional<int> optStatus = optReaped ? optReaped : (gnuplot.SignalGroup(SIGKILL), gnuplot.Wait());
    if (fdErr.Valid()) {
        ReadErrors();
    }
    if (EndedEarly(bStopped, bTimedOut, limit, strStderr, strError)) {
        return false;
    }
    if (!bEnded || !optStatus) {
        return false;  // strError says why
    }
    return Judge(*optStatus, nWritten == strScript.size(), nWriteErrno, strStderr, strError);
}

#else
// Runs gnuplot as on Linux, with what Windows has: its pipes cannot be
// polled, so one thread feeds the script and one reads standard error (the
// first kMaxErrorKept bytes kept, the rest read and dropped), while this one
// waits for gnuplot itself, the stop or the limit. Then gnuplot's job is
// ended, so that nothing it started outlives it and both pipes close, which
// lets both threads end.
bool RunGnuplot(const std::string& strGnuplot, const std::string& strScript, int fdOut, std::chrono::milliseconds limit,
                CDrawingStop* pStop, std::string& strError)
{
    constexpr std::size_t kMaxErrorKept = 64 * 1024;
    port::CChildCommand command;
    command.strProgram = strGnuplot;
    command.strArg0 = "gnuplot";
    command.streams[0] = port::CChildStream::Pipe();
    command.streams[1] = port::CChildStream::Fd(fdOut);
    command.streams[2] = port::CChildStream::Pipe();
    port::CChildProcess gnuplot;
    if (pStop != nullptr ? !pStop->Start(gnuplot, command, strError) : !gnuplot.Start(command, strError)) {
        return false;
    }
    port::CUniqueFd fdIn = std::move(gnuplot.PipeEnd(0));
    port::CUniqueFd fdErr = std::move(gnuplot.PipeEnd(2));
    std::size_t nWritten = 0;
    int nWriteErrno = 0;
    std::thread thFeed([&] {
        while (nWritten < strScript.size()) {
            const unsigned nChunk = static_cast<unsigned>(std::min<std::size_t>(strScript.size() - nWritten, 65536));
            const int n = ::_write(fdIn.Get(), strScript.data() + nWritten, nChunk);
            if (n <= 0) {
                nWriteErrno = n < 0 ? errno : EIO;  // gnuplot stopped reading
                break;
            }
            nWritten += static_cast<std::size_t>(n);
        }
        fdIn.Reset();  // the end of the script
    });
    std::string strStderr;
    std::thread thErrors([&] {
        char szBuffer[65536];
        int nRead = 0;
        while ((nRead = ::_read(fdErr.Get(), szBuffer, sizeof(szBuffer))) > 0) {
            const std::size_t nKeep = std::min(static_cast<std::size_t>(nRead), kMaxErrorKept - strStderr.size());
            strStderr.append(szBuffer, nKeep);
        }
        fdErr.Reset();
    });

    HANDLE handles[2] = {gnuplot.EndHandle(), pStop != nullptr ? pStop->WakeHandle() : nullptr};
    const DWORD dwWoken = WaitForMultipleObjects(pStop != nullptr ? 2 : 1, handles, FALSE,
                                                 static_cast<DWORD>(std::max<long long>(limit.count(), 0)));
    const bool bEnded = dwWoken == WAIT_OBJECT_0;
    const bool bStopped = pStop != nullptr && (dwWoken == WAIT_OBJECT_0 + 1 || pStop->Stopped());
    const bool bTimedOut = dwWoken == WAIT_TIMEOUT;
    if (pStop != nullptr) {
        pStop->Ended();
    }
    gnuplot.KillGroup();
    gnuplot.Kill();
    const std::optional<int> optStatus = gnuplot.Wait();
    thFeed.join();
    thErrors.join();
    if (EndedEarly(bStopped, bTimedOut, limit, strStderr, strError)) {
        return false;
    }
    if (!bEnded || !optStatus) {
        strError = "cannot wait for gnuplot: " + ErrnoText(EIO);
        return false;
    }
    return Judge(*optStatus, nWritten == strScript.size(), nWriteErrno, strStderr, strError);
}
#endif

}  // namespace

#ifdef _WIN32
CDrawingStop::CDrawingStop() : m_hWake(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

CDrawingStop::~CDrawingStop()
{
    if (m_hWake != nullptr) {
        CloseHandle(m_hWake);
    }
}

void CDrawingStop::Stop()
{
    port::CMutexLock lock(m_mtx);
    m_bStopped = true;
    // Only the job is touched, which no wait changes (port/child_process.h).
    if (m_pChild != nullptr) {
        m_pChild->KillGroup();
    }
    SetEvent(m_hWake);
}
#else
CDrawingStop::CDrawingStop() : m_fdWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CDrawingStop::Stop()
{
    port::CMutexLock lock(m_mtx);
    m_bStopped = true;
    if (m_pidGroup > 0) {
        ::kill(-m_pidGroup, SIGKILL);
    }
    const std::uint64_t ullOne = 1;
    [[maybe_unused]] const ssize_t nWritten = ::write(m_fdWake.Get(), &ullOne, sizeof(ullOne));
}
#endif

bool CDrawingStop::Stopped() const
{
    port::CMutexLock lock(m_mtx);
    return m_bStopped;
}

bool CDrawingStop::Start(port::CChildProcess& child, const port::CChildCommand& command, std::string& strError)
{
    port::CMutexLock lock(m_mtx);
    if (m_bStopped) {
        strError = "the run was stopped before gnuplot started";
        return false;
    }
    if (!child.Start(command, strError)) {
        return false;
    }
#ifdef _WIN32
    m_pChild = &child;
#else
    m_pidGroup = child.Pid();
#endif
    return true;
}

void CDrawingStop::Ended()
{
    port::CMutexLock lock(m_mtx);
#ifdef _WIN32
    m_pChild = nullptr;
#else
    m_pidGroup = -1;
#endif
}

CTimeSummary SummarizeTimes(std::vector<DWORD> vecTime)
{
    CTimeSummary summary;
    if (vecTime.empty()) {
        return summary;
    }
    std::sort(vecTime.begin(), vecTime.end());
    summary.dwMedian = NearestRank(vecTime, 50);
    summary.dwP90 = NearestRank(vecTime, 90);
    summary.dwP99 = NearestRank(vecTime, 99);
    summary.dwMax = vecTime.back();
    return summary;
}

std::vector<std::pair<std::string, std::string>> MemoryProperties(const CMemoryFigures& figures)
{
    const CTimeSummary summary = SummarizeTimes(figures.vecTime);
    std::vector<std::pair<std::string, std::string>> vecProperties = {
        {"time_median_ms", std::to_string(summary.dwMedian)},
        {"time_p90_ms", std::to_string(summary.dwP90)},
        {"time_p99_ms", std::to_string(summary.dwP99)},
        {"time_max_ms", std::to_string(summary.dwMax)},
    };
    if (!figures.vecTimeUs.empty()) {
        const CTimeSummary summaryUs = SummarizeTimes(figures.vecTimeUs);
        vecProperties.insert(vecProperties.end(), {
                                                      {"time_median_us", std::to_string(summaryUs.dwMedian)},
                                                      {"time_p90_us", std::to_string(summaryUs.dwP90)},
                                                      {"time_p99_us", std::to_string(summaryUs.dwP99)},
                                                      {"time_max_us", std::to_string(summaryUs.dwMax)},
                                                  });
    }
    vecProperties.insert(vecProperties.end(), {
                                                  {"working_set_before_bytes", std::to_string(figures.dwMemoryStart)},
                                                  {"working_set_after_bytes", std::to_string(figures.dwMemoryEnd)},
                                              });
    return vecProperties;
}

#ifdef _WIN32
std::string FindGnuplot(const std::string& strPathVariable)
{
    std::size_t nStart = 0;
    while (nStart < strPathVariable.size()) {
        std::size_t nEnd = strPathVariable.find(';', nStart);
        if (nEnd == std::string::npos) {
            nEnd = strPathVariable.size();
        }
        // Windows takes an entry in quotes as the folder within them, and an
        // empty one as none (the working folder is searched by other rules).
        std::string strDir = strPathVariable.substr(nStart, nEnd - nStart);
        if (strDir.size() >= 2 && strDir.front() == '"' && strDir.back() == '"') {
            strDir = strDir.substr(1, strDir.size() - 2);
        }
        if (!strDir.empty()) {
            const std::string strCandidate = strDir + (strDir.back() == '\\' ? "" : "\\") + "gnuplot.exe";
            const DWORD dwAttributes = GetFileAttributesW(crt::FromUtf8(strCandidate).c_str());
            if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                return strCandidate;
            }
        }
        nStart = nEnd + 1;
    }
    return std::string();
}
#else
std::string FindGnuplot(const std::string& strPathVariable)
{
    std::size_t nStart = 0;
    while (nStart <= strPathVariable.size()) {
        std::size_t nEnd = strPathVariable.find(':', nStart);
        if (nEnd == std::string::npos) {
            nEnd = strPathVariable.size();
        }
        // An empty entry means the working directory, as the shell takes it.
        const std::string strDir = nEnd > nStart ? strPathVariable.substr(nStart, nEnd - nStart) : ".";
        std::string strCandidate = strDir + "/gnuplot";
        struct stat st {};
        if (::stat(strCandidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(strCandidate.c_str(), X_OK) == 0) {
            return strCandidate;
        }
        nStart = nEnd + 1;
    }
    return std::string();
}
#endif

std::string MemoryPlotScript(const CMemoryFigures& figures, const std::string& strTitle)
{
    // Drawn from the microsecond times when the test measured them, else from
    // the whole milliseconds of the tick count. Everything below counts in
    // microseconds and shows milliseconds.
    const bool bMicro = !figures.vecTimeUs.empty() && figures.vecTimeUs.size() == figures.vecTime.size();
    const DWORD dwGrain = bMicro ? 1 : 1000;
    std::vector<DWORD> vecUs = figures.vecTimeUs;
    if (!bMicro) {
        vecUs.clear();
        for (const DWORD dwMs : figures.vecTime) {
            vecUs.push_back(dwMs * 1000);
        }
    }
    const CTimeSummary summary = SummarizeTimes(vecUs);
    const std::size_t nCount = vecUs.size();
    // About forty bars over the range of times, never narrower than the
    // clock's grain.
    const DWORD dwBin = std::max<DWORD>(1, (summary.dwMax / dwGrain + 39) / 40) * dwGrain;
    auto ms = [](DWORD dwUs) {
        std::ostringstream text;
        if (dwUs % 1000 == 0) {
            text << dwUs / 1000;
        } else {
            text << dwUs / 1000 << '.' << std::setw(3) << std::setfill('0') << dwUs % 1000;
        }
        return text.str();
    };

    std::ostringstream out;
    out << "set terminal svg size 1200,860 dynamic noenhanced font 'sans,13' background rgb 'white'\n"
           "set encoding utf8\n"
           "$times << EOD\n";
    for (std::size_t i = 0; i < nCount; ++i) {
        out << i + 1 << ' ' << ms(vecUs[i]) << '\n';
    }
    out << "EOD\n"
           "$memory << EOD\n"
           "0 before "
        << figures.dwMemoryStart << "\n1 after " << figures.dwMemoryEnd << "\nEOD\n";
    out << "set multiplot title " << GnuplotQuoted(strTitle) << " font 'sans,15'\n";

    // Top: every download in order, with the percentiles across it.
    out << "set origin 0,0.47\nset size 1,0.48\n"
           "set title 'Time of each download, in order'\n"
           "set xlabel 'download'\nset ylabel 'time (ms)'\n"
           "set xrange [0:"
        << nCount + 1
        << "]\nset yrange [0:*]\nset offsets 0,0,graph 0.05,0\nset grid\nset key outside right top\n"
           "plot $times using 1:2 with points pt 7 ps 0.35 lc rgb '#1f77b4' title 'download time', \\\n"
           "  "
        << ms(summary.dwMedian) << " with lines dt 2 lw 2 lc rgb '#2ca02c' title 'median " << ms(summary.dwMedian)
        << " ms', \\\n  " << ms(summary.dwP90) << " with lines dt 3 lw 2 lc rgb '#ff7f0e' title '90th pct "
        << ms(summary.dwP90) << " ms', \\\n  " << ms(summary.dwP99)
        << " with lines dt 4 lw 2 lc rgb '#d62728' title '99th pct " << ms(summary.dwP99) << " ms'\n";

    // Bottom left: how the times are spread. Each bar is centred on the
    // times it counts (whole grains of the clock); the count is on a log
    // scale, so that a single slow download still shows.
    const double dBinMs = dwBin / 1000.0;
    const double dHalfGrainMs = dwGrain / 2000.0;
    // Whole bins, up to the one that holds the longest time.
    const DWORD dwBins = summary.dwMax / dwBin + 1;
    out << "set origin 0,0\nset size 0.62,0.47\n"
           "set title 'Distribution of the times (max "
        << ms(summary.dwMax) << " ms)'\nset xlabel 'time (ms), bins of " << ms(dwBin)
        << " ms'\nset ylabel 'downloads (log scale)'\n"
           "set xrange ["
        << -dHalfGrainMs << ":" << dwBins * dBinMs - dHalfGrainMs
        << "]\nset offsets 0,0,0,0\nset logscale y\nset yrange [0.8:*]\nset key inside right top\n"
           "set boxwidth "
        << dBinMs * 0.9 << "\nset style fill solid 0.6 border -1\nbin(x) = " << dBinMs << " * floor(x / " << dBinMs
        << " + 1e-9) + " << (dBinMs - dwGrain / 1000.0) / 2.0
        << "\n"
           "plot $times using (bin($2)):(1) smooth frequency with boxes lc rgb '#1f77b4' title 'downloads per bin'\n";

    // Bottom right: the working set before and after.
    out << "set origin 0.62,0\nset size 0.38,0.47\n"
           "unset logscale y\nset title 'Working set (MiB)'\nset xlabel ''\nset ylabel 'MiB'\n"
           "set xrange [-0.6:1.6]\nset yrange [0:*]\nset offsets 0,0,graph 0.15,0\nset boxwidth 0.6\n"
           "set key off\n"
           "plot $memory using 1:($3 / 1048576.0):xtic(2) with boxes lc rgb '#9467bd' title 'working set', \\\n"
           "  $memory using 1:($3 / 1048576.0):(sprintf('%.2f MiB', $3 / 1048576.0)) with labels offset 0,1 "
           "notitle\n";
    out << "unset multiplot\n";
    return out.str();
}

bool RenderMemoryPlot(const std::string& strGnuplot, const std::string& strOutPath, const CMemoryFigures& figures,
                      const std::string& strTitle, std::string& strError, CDrawingStop* pStop,
                      std::chrono::milliseconds limit)
{
    if (figures.vecTime.empty()) {
        strError = "no download times to draw";
        return false;
    }
    // A symbolic link is followed, as the report's is, so that the picture
    // replaces what it points to and the link stays.
    port::CFileReplacement replacement;
    if (!replacement.Open(strOutPath, strError)) {
        return false;
    }
    bool bOk = RunGnuplot(strGnuplot, MemoryPlotScript(figures, strTitle), replacement.Fd(), limit, pStop, strError);
    struct stat st {};
    if (bOk && (::fstat(replacement.Fd(), &st) != 0 || st.st_size == 0)) {
        bOk = false;
        strError = "gnuplot drew nothing";
    }
    if (bOk && !replacement.Commit(strError)) {
        bOk = false;
    }
    return bOk;
}

}  // namespace shdapp
