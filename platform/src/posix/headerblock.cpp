// The header block of an answer, line by line, as the exchange and the fuzzer
// feed it.
#include <cstring>
#include <string>
#include <string_view>

#include "HeaderBlockParser.h"
#include "port/ascii.h"

namespace port::detail {

CHeaderBlockParser::State CHeaderBlockParser::Feed(const char* data, std::size_t length)
{
    if (m_state != State::kReading) {
        return m_state;
    }
    m_cbBytes += length;
    if (m_cbBytes > kMaxBytes) {
        return m_state = State::kTooLarge;
    }
    // libcurl refuses a NUL anywhere in the header block; so does the parser
    // when driven alone, since a NUL would cut short every value that holds it
    // once it is wide text.
    if (std::memchr(data, '\0', length) != nullptr) {
        return m_state = State::kInvalid;
    }
    // Read in place: only a header's name and value are copied, into the list.
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }

    if (!m_bInBlock) {
        // "HTTP/x.y NNN reason": the first line of every answer, interim ones
        // included. Codes below 100 are no HTTP, as libcurl also holds.
        std::size_t sp = line.find(' ');
        if (line.compare(0, 5, "HTTP/") != 0 || sp == std::string_view::npos || line.size() < sp + 4 ||
            line[sp + 1] == '0') {
            return m_state = State::kInvalid;
        }
        int status = 0;
        for (std::size_t i = sp + 1; i < sp + 4; ++i) {
            if (line[i] < '0' || line[i] > '9') {
                return m_state = State::kInvalid;
            }
            status = status * 10 + (line[i] - '0');
        }
        m_nStatus = status;
        // The reason phrase is for a reader: the status is the number.
        m_strReason.assign(port::Trim(line.substr(sp + 4), kLineSpaces));
        m_vecHeaders.clear();
        // Room for a usual answer's headers at once, rather than growing
        // through five sizes to get there.
        m_vecHeaders.reserve(kUsualHeaders);
        m_bInBlock = true;
        return m_state;
    }
    if (line.empty()) {
        m_bInBlock = false;
        // Interim answers (100 Continue) are followed by the real one.
        if (m_nStatus >= 100 && m_nStatus < 200 && m_nStatus != 101) {
            return m_state;
        }
        return m_state = State::kDone;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !m_vecHeaders.empty()) {
        // A folded line continues the value before it.
        const std::string_view more = port::Trim(line, kLineSpaces);
        std::string& value = m_vecHeaders.back().second;
        if (!more.empty()) {
            if (!value.empty()) {
                value += ' ';
            }
            value += more;
        }
        return m_state;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        m_vecHeaders.emplace_back(port::Trim(line.substr(0, colon), kLineSpaces),
                                  port::Trim(line.substr(colon + 1), kLineSpaces));
    }
    return m_state;
}

}  // namespace port::detail
