// One exchange as curl users read "curl -v": "* Connected to HOST (ADDRESS)
// port N", "> " the request line and headers sent, "< " the status line and
// headers received, "* " the error of an exchange that got no answer. Server
// text is escaped, so that it cannot forge a line or touch the terminal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <string>

#include "port/annotated_mutex.h"
#include "port/http_exchange.h"
#include "port/thread_annotations.h"

namespace shdapp {

// The whole trace of one exchange, one line each, every line ending in "\n".
std::string FormatExchangeTrace(const port::HttpExchangeRecord& record);

// The same for a failed verdict's text: the request block and the answer
// block, each cut at nCapBytes with a line that says so.
std::string FormatJudgedExchange(const port::HttpExchangeRecord& record, std::size_t nCapBytes);

// Writes each exchange's trace to a stream in one write, so that traces of
// workers that finish together stay whole. Bypasses the console observer:
// the trace is for the user at the terminal, not for the report. Closed when
// the run ends, before the summary line: an exchange that finishes later (a
// worker still closing its handles) writes nothing, and Close waits for the
// writes already under way, so that the summary stays the last line.
class CVerboseLog {
public:
    explicit CVerboseLog(std::FILE* pStream);
    ~CVerboseLog();
    CVerboseLog(const CVerboseLog&) = delete;
    CVerboseLog& operator=(const CVerboseLog&) = delete;

    // From any thread.
    void Write(const port::HttpExchangeRecord& record) SHD_EXCLUDES(m_mtx);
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
};

}  // namespace shdapp
