// Test-only access to the room user list service: its own downloader, to see
// what the service leaves in it. Only test targets include this; the product
// header names it in one friend line.
#pragma once

#include "CSimpleHttpDownloaderMgr.h"

class CRoomListTestPeer {
public:
    static CSimpleHttpDownloader& Downloader(CSimpleHttpDownloaderMgr& mgr) { return mgr.m_Downloader; }
};
