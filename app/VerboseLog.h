// Exchanges as curl users read "curl -v", live: "* Connected to HOST
// (ADDRESS) port N" when connected, "> " the request line and headers when
// they are sent, "< " each answer line as it arrives, "* " the error of an
// exchange that got no answer. Each line begins with the test case the
// exchange was made in ("[roomlist.0] < HTTP/1.1 200 OK"); the lines of
// tasks in flight together interleave, each line whole. Server text is
// escaped, so that it cannot forge a line or touch the terminal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "port/annotated_mutex.h"
#include "port/http_exchange.h"
#include "port/thread_annotations.h"

namespace shdapp {

// The trace lines of one event of a hop under way, each beginning with
// strLabel and ending in "\n"; "" for an event that shows nothing (a hop
// that ended with its answer taken).
std::string FormatProgress(const std::string& strLabel, const port::HttpProgressEvent& event);

// The same for a failed verdict's text: the request block and the answer
// block, each cut at nCapBytes with a line that says so.
std::string FormatJudgedExchange(const port::HttpExchangeRecord& record, std::size_t nCapBytes);

// Writes the trace lines of each event in one write, so that lines of
// workers that receive together stay whole. Bypasses the console observer:
// the trace is for the user at the terminal, not for the report. Closed when
// the run ends, before the summary line: an event that comes later (a worker
// still closing its handles) writes nothing, and Close waits for the writes
// already under way, so that the summary stays the last line.
class CVerboseLog {
public:
    explicit CVerboseLog(std::FILE* pStream);
    ~CVerboseLog();
    CVerboseLog(const CVerboseLog&) = delete;
    CVerboseLog& operator=(const CVerboseLog&) = delete;

    // The test case that the exchanges beginning from now on belong to; an
    // exchange under way keeps the one it began in, to its end.
    void BeginTestCase(const std::string& strName) SHD_EXCLUDES(m_mtx);
    // From any thread.
    void Write(const port::HttpProgressEvent& event) SHD_EXCLUDES(m_mtx);
    // Later writes write nothing. Waits at most the limit for the writes
    // under way (a console that takes nothing must not hold the run's end);
    // false when one was still under way then.
    bool Close(std::chrono::milliseconds limit) SHD_EXCLUDES(m_mtx);

private:
    std::FILE* const m_pStream;
    port::CMutex m_mtx;
    std::condition_variable m_cvIdle;
    bool m_bClosed SHD_GUARDED_BY(m_mtx) = false;
    std::size_t m_nWriting SHD_GUARDED_BY(m_mtx) = 0;
    std::string m_strTestCase SHD_GUARDED_BY(m_mtx);
    // The label of each exchange under way, by its tag, from its first event
    // to its end: events of one hop come in order on one thread, and the
    // tasks in flight at a time are few.
    std::map<std::pair<const void*, DWORD>, std::string> m_mapLabels SHD_GUARDED_BY(m_mtx);
};

}  // namespace shdapp
