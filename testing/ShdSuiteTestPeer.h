// Test-only access to the direct downloader suite: the downloader it drives,
// so that a test can make it behave otherwise than the product does. Only
// test targets include this; the product header names it in one friend line.
#pragma once

#include "SHDMultiTestCases.h"

class CShdSuiteTestPeer {
public:
    static CSimpleHttpDownloader& Downloader(SHDMultiTestCases& suite) { return suite.m_Downloader; }
};
