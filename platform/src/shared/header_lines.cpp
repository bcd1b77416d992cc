/*
 * Cuts a raw header block into lines, then turns the lines from a given index on into name and
 * value pairs, in order and with duplicates kept.
 */
#include "HeaderLines.h"

#include "port/ascii.h"

namespace port::detail {

namespace {
constexpr std::string_view kBlanks = " \t\r\n";
}  // namespace

std::vector<std::string> SplitHeaderBlock(std::string_view block)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t end = block.find('\n', pos);
        if (end == std::string_view::npos) {
            end = block.size();
        }
        std::string_view line = block.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.emplace_back(line);
        pos = end + 1;
    }
    // "A: 1\r\n\r\n" gives "A: 1" and an empty line, which goes here; an empty line between others
    // stays.
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

port::HttpHeaderFields SplitHeaderFields(const std::vector<std::string>& lines, std::size_t first)
{
    port::HttpHeaderFields fields;
    for (std::size_t i = first; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.empty()) {
            continue;
        }
        // A folded line joins the value before it with one space; with no field yet, it is parsed
        // as its own field.
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
            fields.back().second.append(" ").append(port::Trim(line, kBlanks));
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            fields.emplace_back(line, std::string());
        } else {
            // The search gives npos when only blanks follow the colon, and substr would throw on
            // that.
            const std::size_t value = line.find_first_not_of(" \t", colon + 1);
            fields.emplace_back(line.substr(0, colon),
                                value == std::string_view::npos ? std::string_view() : line.substr(value));
        }
    }
    return fields;
}

}  // namespace port::detail
