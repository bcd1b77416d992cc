// The lines of a recorded header block and the fields they hold, as both
// systems' exchange recorders report them; not part of the layer's interface.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "port/http_exchange.h"

namespace port::detail {

// The lines of a block, each without its line end (LF and the CRs before
// it); the blank lines that end the block are dropped.
std::vector<std::string> SplitHeaderBlock(std::string_view block);

// "Name: value" lines from lines[first] on into fields, by the grammar's
// AddFieldLine; a line without a colon is a name with an empty value.
port::HttpHeaderFields SplitHeaderFields(const std::vector<std::string>& lines, std::size_t first);

// The answer that received header bytes end with into the record: each
// answer, interim ones included, begins a block of its own, and the last one
// is the answer that the exchange reports: its status line, version, reason
// phrase, fields and size. The status code is the caller's where it knows
// it, else read from the line.
void RecordAnswerBlock(std::string_view received, port::HttpExchangeRecord& record);

}  // namespace port::detail
