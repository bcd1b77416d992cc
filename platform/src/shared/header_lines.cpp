// The lines and fields of a recorded block, read by the header grammar's own
// rules (HeaderBlockParser.h), so that a record shows the fields as the
// verdict read them.
#include "HeaderLines.h"

#include <cstdint>
#include <cstdlib>

#include "HeaderBlockParser.h"

namespace port::detail {

std::vector<std::string> SplitHeaderBlock(std::string_view block)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t end = block.find('\n', pos);
        end = end == std::string_view::npos ? block.size() : end + 1;
        lines.emplace_back(CutLineEnd(block.substr(pos, end - pos)));
        pos = end;
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

port::HttpHeaderFields SplitHeaderFields(const std::vector<std::string>& lines, std::size_t first)
{
    port::HttpHeaderFields fields;
    for (std::size_t i = first; i < lines.size(); ++i) {
        AddFieldLine(lines[i], fields, true);
    }
    return fields;
}

void RecordAnswerBlock(std::string_view received, port::HttpExchangeRecord& record)
{
    // A status line begins a block where nothing came before it or a blank
    // line ended the block before.
    std::size_t nBlock = 0;
    bool bAfterBlank = true;
    for (std::size_t pos = 0; pos < received.size();) {
        std::size_t end = received.find('\n', pos);
        end = end == std::string_view::npos ? received.size() : end + 1;
        const std::string_view line = CutLineEnd(received.substr(pos, end - pos));
        if (bAfterBlank && line.substr(0, 5) == "HTTP/") {
            nBlock = pos;
        }
        bAfterBlank = line.empty();
        pos = end;
    }
    const std::string_view block = received.substr(nBlock);
    const std::vector<std::string> lines = SplitHeaderBlock(block);
    if (lines.empty()) {
        return;
    }
    record.strStatusLine = lines.front();
    const std::size_t sp1 = record.strStatusLine.find(' ');
    record.strResponseVersion = record.strStatusLine.substr(0, sp1);
    if (sp1 != std::string::npos) {
        if (record.nStatus == 0) {
            record.nStatus = std::atoi(record.strStatusLine.c_str() + sp1 + 1);
        }
        const std::size_t sp2 = record.strStatusLine.find(' ', sp1 + 1);
        if (sp2 != std::string::npos) {
            record.strStatusText = record.strStatusLine.substr(sp2 + 1);
        }
    }
    record.vecResponseHeaders = SplitHeaderFields(lines, 1);
    record.llResponseHeaderBytes = static_cast<std::int64_t>(block.size());
}

}  // namespace port::detail
