// One exchange as curl users read "curl -v": "* Connected to HOST (ADDRESS)
// port N", "> " the request line and headers sent, "< " the status line and
// headers received, "* " the error of an exchange that got no answer. Server
// text is escaped, so that it cannot forge a line or touch the terminal.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "port/http_exchange.h"

namespace shdapp {

// The whole trace of one exchange, one line each, every line ending in "\n".
std::string FormatExchangeTrace(const port::HttpExchangeRecord& record);

// The same for a failed verdict's text: the request block and the answer
// block, each cut at nCapBytes with a line that says so.
std::string FormatJudgedExchange(const port::HttpExchangeRecord& record, std::size_t nCapBytes);

// Writes each exchange's trace to a stream in one write, so that traces of
// workers that finish together stay whole. Bypasses the console observer:
// the trace is for the user at the terminal, not for the report.
class CVerboseLog {
public:
    explicit CVerboseLog(std::FILE* pStream) : m_pStream(pStream) {}
    void Write(const port::HttpExchangeRecord& record) const;

private:
    std::FILE* m_pStream;
};

}  // namespace shdapp
