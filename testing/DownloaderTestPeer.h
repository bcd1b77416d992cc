// Test-only access to the downloader: the process-wide task counter, the
// stores as they stand and the worker entry. Only test targets include this;
// the product header names it in one friend line.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "CSimpleHttpDownloader.h"

class CDownloaderTestPeer {
public:
    // On the thread that drives the downloaders, as the product itself.
    static void SetTaskIndexCounter(DWORD value) SHD_NO_THREAD_SAFETY_ANALYSIS
    {
        CSimpleHttpDownloader::s_dwTaskIndex = value;
    }
    static DWORD TaskIndexCounter() SHD_NO_THREAD_SAFETY_ANALYSIS { return CSimpleHttpDownloader::s_dwTaskIndex; }
    // The number of tasks started and not yet collected that dl accepts.
    static void SetMaxThreadCount(CSimpleHttpDownloader& dl, DWORD dwMax) { dl.m_dwMaxThreadCount = dwMax; }

    // Read while no task of dl runs, as the direct suite reads them.
    static const std::map<DWORD, DWORD>& HInternetIndex(const CSimpleHttpDownloader& dl) SHD_NO_THREAD_SAFETY_ANALYSIS
    {
        return dl.MapHInternetIndex;
    }
    static const MapIndex& ResultIndex(const CSimpleHttpDownloader& dl) SHD_NO_THREAD_SAFETY_ANALYSIS
    {
        return dl.MapResultIndex;
    }
    static const std::vector<std::wstring>& QueryNames(const CSimpleHttpDownloader& dl) SHD_NO_THREAD_SAFETY_ANALYSIS
    {
        return dl.VecQueryName;
    }
    static const std::map<DWORD, DWORD>& StatusIndex(const CSimpleHttpDownloader& dl) SHD_NO_THREAD_SAFETY_ANALYSIS
    {
        return dl.MapStatusIndex;
    }
    static unsigned RunDownloadThread(void* pPara) { return CSimpleHttpDownloader::DownloadThread(pPara); }
};
