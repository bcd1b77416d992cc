// What the program hands each test case when it makes it: the settings that
// the suites use, already checked.
#pragma once

#include <string>

#include "CSimpleHttpDownloaderMgr.h"

struct CSuiteSettings {
    // The downloader suite's test server, host[:port]; empty: none, and every
    // download of the suite fails when its URL is cracked.
    std::wstring strTestServer;
    // Where the memory sub-test writes its timings; empty: "c:\\test.txt",
    // or "test.txt" in the working folder where there are no drives.
    std::wstring strMemoryLog;
    // The manager suite's game proxy server.
    CProxyServer proxy;
};
