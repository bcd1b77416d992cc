// The run's exchanges as an HTTP Archive (HAR 1.2): one page per test case
// run, one entry per exchange, streamed to a file beside the path as the
// exchanges finish and renamed over the path when the run ends, however it
// ends, so that a reader finds a complete archive or the old file.
//
// Memory stays flat whatever the run's length: entries go to the file as
// they come, and the pages, which HAR lists apart from the entries, go to a
// scratch file beside the archive (port/scratch_file.h) that is appended
// when the archive is closed.
//
// Header bytes that are not UTF-8 cannot stand in JSON text: their "name" or
// "value" holds the bytes with each bad sequence replaced by U+FFFD, and
// "_nameBase64" or "_valueBase64" the bytes themselves. An exchange that got
// no answer is an entry with status 0 and "_error": {"code", "name"}; when
// the answer was refused as invalid, its response's "_receivedBase64" holds
// the bytes read of it, where the HTTP layer had them.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "port/annotated_mutex.h"
#include "port/http_exchange.h"
#include "port/thread_annotations.h"

namespace shdapp {

class CHarWriter {
public:
    CHarWriter(std::string strPath, std::string strCreatorVersion);
    // Closes the archive if Close was not called.
    ~CHarWriter();
    CHarWriter(const CHarWriter&) = delete;
    CHarWriter& operator=(const CHarWriter&) = delete;

    // Creates the file and the scratch file beside the path. False with the
    // reason when it cannot; the reason names the scratch file's folder when
    // that is what failed.
    bool Open(std::string& strError) SHD_EXCLUDES(m_mtx);

    // A page per test case run; exchanges between pages belong to none.
    void BeginPage(const std::string& strTitle) SHD_EXCLUDES(m_mtx);
    void EndPage() SHD_EXCLUDES(m_mtx);
    // From any thread.
    void AddEntry(const port::HttpExchangeRecord& record) SHD_EXCLUDES(m_mtx);

    // Completes the archive and renames it over the path; later calls do
    // nothing. "" when done, else the error line's reason.
    std::string Close() SHD_EXCLUDES(m_mtx);

private:
    struct CStreams;

    const std::string m_strPath;
    const std::string m_strCreatorVersion;
    port::CMutex m_mtx;
    std::unique_ptr<CStreams> m_upStreams SHD_GUARDED_BY(m_mtx);  // null before Open and after Close
    unsigned long long m_ullPages SHD_GUARDED_BY(m_mtx) = 0;
    bool m_bInPage SHD_GUARDED_BY(m_mtx) = false;
};

// "2026-12-17T04:05:06.789Z"
std::string IsoTimeUtc(std::chrono::system_clock::time_point tp);

// The archive's text conversions, which take any bytes a server sent. The
// bytes with every sequence that is not UTF-8 replaced by U+FFFD, byte by
// byte, reading nothing past their end; false when there was one.
bool ToValidUtf8(std::string_view bytes, std::string& strOut);
// Standard Base64 with padding.
std::string Base64(std::string_view bytes);

}  // namespace shdapp
