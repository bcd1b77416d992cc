#include "SHDMultiTestCases.h"

#include <algorithm>
#include <chrono>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "CSimpleHttpDownloaderMgr.h"
#include "JudgedExchange.h"
#include "VerdictReason.h"
#include "port/crt.h"
#include "port/drive_root.h"
#include "port/escape.h"
#include "port/psapi.h"
#include "port/sync.h"

namespace {

const wchar_t kTestPathAndQuery[] = L"/?cmd=GetRoomUserList&roomtype=1&roomid=0&gameid=2104833&groupid=1";

constexpr DWORD kMemoryDownloads = 1000;

// The bounded wait of sub-tests 0 and 1: this many sleeps of this long.
constexpr DWORD kWaitSleeps = 100;
constexpr DWORD kWaitSleepMs = 100;

std::wstring MakeTestURL(const std::wstring& strServer)
{
    return L"http://" + strServer + kTestPathAndQuery;
}

// The timings are for a reader; a log that could not be written must not
// leave a stale or truncated file behind unnoticed, but the sub-test's verdict
// does not depend on it. A full disk shows only when the buffer is flushed, so
// the flush and the close are checked as well as every write.
void WriteMemoryLog(const std::wstring& strPath, const std::vector<DWORD>& vecTime)
{
    bool bFailed = false;
    int nError = 0;
    std::FILE* pFile = crt::_wfopen(strPath.c_str(), L"w");
    if (pFile == nullptr) {
        bFailed = true;
        nError = errno;
    } else {
        for (const DWORD dwTime : vecTime) {
            if (crt::fwprintf(pFile, L"%u\n", dwTime) < 0) {
                bFailed = true;
                nError = errno;
                break;
            }
        }
        if (std::fflush(pFile) != 0 && !bFailed) {
            bFailed = true;
            nError = errno;
        }
        if (crt::fclose(pFile) != 0 && !bFailed) {
            bFailed = true;
            nError = errno;
        }
    }
    if (!bFailed) {
        return;
    }
    // A failure that left errno unset still gets a reason.
    const std::wstring strReason = crt::FromUtf8(std::generic_category().message(nError != 0 ? nError : EIO));
    // A line on standard error, which the report takes too: no box, which at
    // a console would hold the run until someone dismissed it. The path is a
    // setting: a control character in it must not forge a line.
    crt::fwprintf(stderr, L"warning: cannot write the memory log %s: %s\n", port::EscapeOutsideText(strPath).c_str(),
                  strReason.c_str());
}

std::function<void(const CMemoryFigures&)>& MemoryFiguresSink()
{
    static std::function<void(const CMemoryFigures&)> s_fnSink;
    return s_fnSink;
}

}  // namespace

void SetMemoryFiguresSink(std::function<void(const CMemoryFigures&)> fnSink)
{
    MemoryFiguresSink() = std::move(fnSink);
}

const wchar_t* const g_szTestCaseName[6] = {
    L"流程测试,使测试接口直接读取成员变量",     // 0
    L"流程测试,使查询接口查询结果",             // 1
    L"逻辑测试,开多线程后SHD是否可以正确析构",  // 2
    L"逻辑测试,最大线程限制是否生效",           // 3
    L"性能测试,内存检测",                       // 4
    L"逻辑测试,TaskIndex唯一性检测",            // 5
};

SHDMultiTestCases::SHDMultiTestCases(DWORD dwIndex, const CSuiteSettings& settings)
    : CMutliTestCases<SHDMultiTestCases>(dwIndex),
      m_szTestURL(MakeTestURL(settings.strTestServer)),
      m_strTestServer(settings.strTestServer),
      m_strMemoryLog(settings.strMemoryLog.empty() ? crt::FromUtf8(port::DriveRootFile("test.txt"))
                                                   : settings.strMemoryLog),
      m_bSuccess(FALSE),
      m_dwStatus(0),
      m_dwTaskIndex(0),
      m_dwDeleteTime(0),
      m_dwExcessTaskIndex(65535),
      m_dwMemoryStart(0),
      m_dwMemoryEnd(0)
{
}

void SHDMultiTestCases::Init()
{
    for (const wchar_t* pszName : g_szQueryName) {
        m_Downloader.AddQueryName(pszName);
    }

    m_mapRunFunc[0] = &SHDMultiTestCases::RunReadMembers;
    m_mapCheckFunc[0] = &SHDMultiTestCases::CheckReadMembers;
    m_mapRunFunc[1] = &SHDMultiTestCases::RunQueryResult;
    m_mapCheckFunc[1] = &SHDMultiTestCases::CheckQueryResult;
    m_mapRunFunc[2] = &SHDMultiTestCases::RunDestroyBusy;
    m_mapCheckFunc[2] = &SHDMultiTestCases::CheckDestroyBusy;
    m_mapRunFunc[3] = &SHDMultiTestCases::RunThreadLimit;
    m_mapCheckFunc[3] = &SHDMultiTestCases::CheckThreadLimit;
    m_mapRunFunc[4] = &SHDMultiTestCases::RunMemory;
    m_mapCheckFunc[4] = &SHDMultiTestCases::CheckMemory;
    m_mapRunFunc[5] = &SHDMultiTestCases::RunIndexUnique;
    m_mapCheckFunc[5] = &SHDMultiTestCases::CheckIndexUnique;
}

void SHDMultiTestCases::ReportFinished()
{
    if (m_pCallBack != nullptr) {
        m_pCallBack->OnTestCaseFinished();
    }
}

DWORD SHDMultiTestCases::DownloadAndWait()
{
    const DWORD dwTaskIndex = m_Downloader.AddTask(m_szTestURL.c_str());
    // A task that is not in by then stays to the downloader's destructor.
    bool bCollected = false;
    for (DWORD dwSleeps = 0;; ++dwSleeps) {
        bCollected = m_Downloader.GetFinishedTask(m_bSuccess) == dwTaskIndex;
        if (bCollected || dwSleeps >= kWaitSleeps) {
            break;
        }
        Sleep(kWaitSleepMs);
    }
    // Stored before the completion was queued, so it is there once the task
    // was collected; a task still running leaves m_bSuccess FALSE anyway.
    m_dwStatus = dwTaskIndex != 0 ? m_Downloader.GetStatus(dwTaskIndex) : 0;
    m_strStatusText = dwTaskIndex != 0 ? m_Downloader.GetStatusText(dwTaskIndex) : std::wstring();
    m_dwJudgedTask = dwTaskIndex;
    if (dwTaskIndex == 0) {
        m_strNoSuccess = L"the downloader refused the task: five are open, or no worker could start";
    } else if (!bCollected) {
        // Its platform call is still under way and will say more when it
        // ends, after the verdict.
        m_strNoSuccess = crt::format(L"the sub-test's wait of %u s ran out while its request to %s was still pending",
                                     kWaitSleeps * kWaitSleepMs / 1000,
                                     (m_strTestServer.empty() ? m_szTestURL : m_strTestServer).c_str());
    } else if (!m_bSuccess) {
        m_strNoSuccess = m_Downloader.DescribeFailedTask(dwTaskIndex);
    }
    return dwTaskIndex;
}

BOOL SHDMultiTestCases::RunReadMembers()
{
    DownloadAndWait();
    ReportFinished();
    return TRUE;
}

BOOL SHDMultiTestCases::CheckReadMembers()
{
    PrintTitle();
    if (!m_bSuccess) {
        NoteJudgedExchange(port::HttpExchangeTag{&m_Downloader, m_dwJudgedTask});
        PrintVerdictReason(m_strNoSuccess);
        return FALSE;
    }

    // The one task was collected with success, so no worker of this
    // downloader is left to write the store while it is copied.
    const MapIndex mapResult = SHD_UNCHECKED_READ(m_Downloader.MapResultIndex);
    crt::wprintf(L"MapIndex size:%u\n", static_cast<DWORD>(mapResult.size()));
    if (mapResult.empty()) {
        PrintVerdictReason(L"the downloader's store held no task");
        return FALSE;
    }
    for (const auto& [dwTaskIndex, mapInfo] : mapResult) {
        crt::wprintf(L"MapInfo size:%u\n", static_cast<DWORD>(mapInfo.size()));
        for (const auto& [strName, strValue] : mapInfo) {
            crt::wprintf(L"key:%s\n", strName.c_str());
            crt::wprintf(L"value:%s\n", port::EscapeOutsideText(strValue).c_str());
        }
    }
    // Headers are kept whatever the status; only a 2xx answer is the room.
    if (!IsSuccessStatus(m_dwStatus)) {
        NoteJudgedExchange(port::HttpExchangeTag{&m_Downloader, m_dwJudgedTask});
        PrintVerdictReason(CSimpleHttpDownloader::DescribeStatus(m_dwStatus, m_strStatusText));
        return FALSE;
    }
    return TRUE;
}

BOOL SHDMultiTestCases::RunQueryResult()
{
    m_dwTaskIndex = DownloadAndWait();
    ReportFinished();
    return TRUE;
}

BOOL SHDMultiTestCases::CheckQueryResult()
{
    PrintTitle();
    if (!m_bSuccess) {
        NoteJudgedExchange(port::HttpExchangeTag{&m_Downloader, m_dwJudgedTask});
        PrintVerdictReason(m_strNoSuccess);
        return FALSE;
    }
    for (const wchar_t* pszName : g_szQueryName) {
        crt::wprintf(L"%s:%s\n", pszName,
                     port::EscapeOutsideText(m_Downloader.GetResult(m_dwTaskIndex, pszName)).c_str());
    }
    PrintStoreSizes();
    m_Downloader.RemoveResult(m_dwTaskIndex);
    PrintStoreSizes();
    if (!IsSuccessStatus(m_dwStatus)) {
        NoteJudgedExchange(port::HttpExchangeTag{&m_Downloader, m_dwJudgedTask});
        PrintVerdictReason(CSimpleHttpDownloader::DescribeStatus(m_dwStatus, m_strStatusText));
        return FALSE;
    }
    return TRUE;
}

BOOL SHDMultiTestCases::RunDestroyBusy()
{
    auto* pDownloader = new CSimpleHttpDownloader();
    for (const wchar_t* pszName : g_szQueryName) {
        pDownloader->AddQueryName(pszName);
    }

    DWORD dwRunning = 0;
    while (pDownloader->AddTask(m_szTestURL.c_str()) != 0) {
        ++dwRunning;
    }

    // Every started task delivers a completion, but a task that could not be
    // started never will: the count of running tasks ends the wait as well.
    DWORD dwCollected = 0;
    while (dwCollected < 10 && dwRunning > 0) {
        BOOL bSuccess = FALSE;
        const DWORD dwTaskIndex = pDownloader->GetFinishedTask(bSuccess);
        if (dwTaskIndex == 0) {
            pDownloader->WaitFinishedTask(INFINITE);
            continue;
        }
        ++dwCollected;
        --dwRunning;
        pDownloader->RemoveResult(dwTaskIndex);
        if (pDownloader->AddTask(m_szTestURL.c_str()) != 0) {
            ++dwRunning;
        }
    }

    const DWORD dwStart = GetTickCount();
    delete pDownloader;
    m_dwDeleteTime = GetTickCount() - dwStart;

    ReportFinished();
    return TRUE;
}

BOOL SHDMultiTestCases::CheckDestroyBusy()
{
    PrintTitle();
    crt::wprintf(L"m_dwDeleteTime:%u\n", m_dwDeleteTime);
    return TRUE;
}

BOOL SHDMultiTestCases::RunThreadLimit()
{
    // Only started tasks go into the set: a refused one would be waited for
    // for ever.
    std::set<DWORD> setTaskIndex;
    for (int i = 0; i < 5; ++i) {
        const DWORD dwTaskIndex = m_Downloader.AddTask(m_szTestURL.c_str());
        if (dwTaskIndex != 0) {
            setTaskIndex.insert(dwTaskIndex);
        }
    }
    m_dwExcessTaskIndex = m_Downloader.AddTask(m_szTestURL.c_str());

    while (!setTaskIndex.empty()) {
        BOOL bSuccess = FALSE;
        const DWORD dwTaskIndex = m_Downloader.GetFinishedTask(bSuccess);
        if (dwTaskIndex == 0) {
            m_Downloader.WaitFinishedTask(INFINITE);
            continue;
        }
        if (setTaskIndex.erase(dwTaskIndex) != 0) {
            m_Downloader.RemoveResult(dwTaskIndex);
        }
    }

    ReportFinished();
    return TRUE;
}

BOOL SHDMultiTestCases::CheckThreadLimit()
{
    PrintTitle();
    PrintStoreSizes();
    crt::wprintf(L"m_dwExcessTaskIndex:%u\n", m_dwExcessTaskIndex);
    if (m_dwExcessTaskIndex != 0) {
        PrintVerdictReason(
            crt::format(L"the sixth task was not refused: AddTask gave it task index %u", m_dwExcessTaskIndex));
        return FALSE;
    }
    return TRUE;
}

BOOL SHDMultiTestCases::RunMemory()
{
    PrintTitle();
    m_dwMemoryStart = GetWorkingSet();

    std::vector<DWORD> vecTime;
    vecTime.reserve(kMemoryDownloads);
    std::vector<DWORD> vecTimeUs;
    vecTimeUs.reserve(kMemoryDownloads);
    for (DWORD dwCount = kMemoryDownloads; dwCount != 0; --dwCount) {
        if (dwCount % 100 == 0) {
            crt::wprintf(L".");
        }
        const DWORD dwStart = GetTickCount();
        const auto tpStart = std::chrono::steady_clock::now();
        // A refused task has nothing to wait for.
        if (m_Downloader.AddTask(m_szTestURL.c_str()) != 0) {
            BOOL bSuccess = FALSE;
            DWORD dwTaskIndex = 0;
            while ((dwTaskIndex = m_Downloader.GetFinishedTask(bSuccess)) == 0) {
                m_Downloader.WaitFinishedTask(INFINITE);
            }
            m_Downloader.RemoveResult(dwTaskIndex);
        }
        vecTime.push_back(GetTickCount() - dwStart);
        const auto llUs =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - tpStart).count();
        vecTimeUs.push_back(static_cast<DWORD>(std::min<std::chrono::microseconds::rep>(llUs, 0xFFFFFFFF)));
    }
    crt::wprintf(L"\n");

    m_dwMemoryEnd = GetWorkingSet();

    WriteMemoryLog(m_strMemoryLog, vecTime);
    if (MemoryFiguresSink()) {
        MemoryFiguresSink()(CMemoryFigures{std::move(vecTime), std::move(vecTimeUs), m_dwMemoryStart, m_dwMemoryEnd});
    }

    ReportFinished();
    return TRUE;
}

BOOL SHDMultiTestCases::CheckMemory()
{
    PrintStoreSizes();
    crt::wprintf(L"m_dwMemoryStart:\t%u\nm_dwMemoryEnd:\t%u\n", m_dwMemoryStart, m_dwMemoryEnd);
    return TRUE;
}

BOOL SHDMultiTestCases::RunIndexUnique()
{
    ReportFinished();
    return TRUE;
}

BOOL SHDMultiTestCases::CheckIndexUnique()
{
    PrintTitle();
    crt::wprintf(L"%s", L"考虑到这个测试要进行4294967296次以上才会有可信结果,还是算了吧");
    return TRUE;
}

void SHDMultiTestCases::PrintTitle()
{
    crt::wprintf(L"\n%u,%s\n", m_dwIndex, g_szTestCaseName[m_dwIndex]);
}

void SHDMultiTestCases::PrintStoreSizes()
{
    // MapHInternetIndex is the owner's own. The other two are the workers'
    // as well, and copied under their lock: a downloader that wrongly took a
    // sixth task has a worker that no caller collects still writing them.
    MapIndex mapResult;
    std::vector<std::wstring> vecQueryName;
    {
        CCritSecLock lock(m_Downloader.m_csData);
        mapResult = m_Downloader.MapResultIndex;
        vecQueryName = m_Downloader.VecQueryName;
    }
    const std::map<DWORD, DWORD> mapHInternet = m_Downloader.MapHInternetIndex;
    crt::wprintf(L"MapResultIndex:%u\n", static_cast<DWORD>(mapResult.size()));
    crt::wprintf(L"MapHInternetIndex:%u\n", static_cast<DWORD>(mapHInternet.size()));
    crt::wprintf(L"VecQueryName:%u\n", static_cast<DWORD>(vecQueryName.size()));
}

DWORD SHDMultiTestCases::GetWorkingSet()
{
    DWORD dwWorkingSet = 0;
    HANDLE hProcess = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
    if (hProcess != nullptr) {
        PROCESS_MEMORY_COUNTERS counters = {};
        counters.cb = sizeof(counters);
        if (GetProcessMemoryInfo(hProcess, &counters, sizeof(counters))) {
            dwWorkingSet = static_cast<DWORD>(counters.WorkingSetSize);
        }
        CloseHandle(hProcess);
    }
    return dwWorkingSet;
}
