// The lines and fields of a recorded block, read by the header grammar's own
// rules (HeaderBlockParser.h), so that a record shows the fields as the
// verdict read them.
#include "HeaderLines.h"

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

}  // namespace port::detail
