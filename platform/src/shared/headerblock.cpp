// The header block of an answer, as the exchange of either system and the
// fuzzer feed it: by lines or by pieces of received bytes.
#include <cstring>
#include <string>
#include <string_view>

#include "HeaderBlockParser.h"
#include "port/ascii.h"
#include "port/wininet.h"

namespace port::detail {

std::string_view CutLineEnd(std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    return line;
}

void AddFieldLine(std::string_view line, HeaderList& fields, bool bKeepBare)
{
    if (line.empty()) {
        return;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
        const std::string_view more = port::Trim(line, kValueSpaces);
        std::string& value = fields.back().second;
        if (!more.empty()) {
            if (!value.empty()) {
                value += ' ';
            }
            value += more;
        }
        return;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        fields.emplace_back(port::Trim(line.substr(0, colon), kLineSpaces),
                            port::Trim(line.substr(colon + 1), kValueSpaces));
    } else if (bKeepBare) {
        fields.emplace_back(line, std::string());
    }
}

std::size_t CHeaderBlockParser::FirstBreak(const char* data, std::size_t length, std::size_t cbLine,
                                           State& broken) const
{
    std::size_t at = length;
    // The bounds first, then the NUL: a byte past a bound breaks it whatever
    // the byte is.
    const std::size_t cbBlock = m_cbBytes + cbLine;
    if (cbBlock + length > kMaxBytes) {
        at = kMaxBytes - cbBlock;
        broken = State::kTooLarge;
    }
    if (cbLine + length > kMaxLineBytes && kMaxLineBytes - cbLine < at) {
        at = kMaxLineBytes - cbLine;
        broken = State::kLineTooLong;
    }
    // libcurl refuses a NUL anywhere in the header block; so does the parser,
    // since a NUL would cut short every value that holds it once it is wide
    // text.
    const void* nul = std::memchr(data, '\0', at);
    if (nul != nullptr) {
        at = static_cast<std::size_t>(static_cast<const char*>(nul) - data);
        broken = State::kInvalid;
    }
    return at;
}

CHeaderBlockParser::State CHeaderBlockParser::Feed(const char* data, std::size_t length)
{
    if (m_state != State::kReading) {
        return m_state;
    }
    State broken = State::kReading;
    if (FirstBreak(data, length, 0, broken) < length) {
        return m_state = broken;
    }
    m_cbBytes += length;
    // Read in place: only a header's name and value are copied, into the list.
    return TakeLine(CutLineEnd(std::string_view(data, length)));
}

std::size_t CHeaderBlockParser::FeedBytes(const char* data, std::size_t length)
{
    std::size_t taken = 0;
    while (taken < length && m_state == State::kReading) {
        const char* piece = data + taken;
        const std::size_t left = length - taken;
        const void* lf = std::memchr(piece, '\n', left);
        const std::size_t cbPiece = lf == nullptr ? left
                                                  : static_cast<std::size_t>(static_cast<const char*>(lf) - piece) + 1;
        State broken = State::kReading;
        const std::size_t cbGood = FirstBreak(piece, cbPiece, m_strPending.size(), broken);
        if (cbGood < cbPiece) {
            m_strPending.clear();
            m_state = broken;
            return taken + cbGood;
        }
        taken += cbPiece;
        if (lf == nullptr) {
            // A line whose end has not come yet waits, within the line's bound.
            m_strPending.append(piece, cbPiece);
            break;
        }
        const std::size_t cbLine = m_strPending.size() + cbPiece;
        m_cbBytes += cbLine;
        if (m_strPending.empty()) {
            TakeLine(CutLineEnd(std::string_view(piece, cbPiece)));
        } else {
            m_strPending.append(piece, cbPiece);
            TakeLine(CutLineEnd(m_strPending));
            m_strPending.clear();
        }
    }
    return taken;
}

CHeaderBlockParser::State CHeaderBlockParser::TakeLine(std::string_view line)
{
    if (!m_bInBlock) {
        // "HTTP/x.y NNN reason": the first line of every answer, interim ones
        // included. Codes below 100 are no HTTP, as libcurl also holds.
        const std::size_t sp = line.find(' ');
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
    AddFieldLine(line, m_vecHeaders, false);
    return m_state;
}

DWORD HeaderBlockError(CHeaderBlockParser::State state)
{
    switch (state) {
    case CHeaderBlockParser::State::kDone:
        return 0;
    case CHeaderBlockParser::State::kInvalid:
    case CHeaderBlockParser::State::kTooLarge:
    case CHeaderBlockParser::State::kLineTooLong:
        return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CHeaderBlockParser::State::kReading:
        break;
    }
    return ERROR_INTERNET_CONNECTION_ABORTED;
}

}  // namespace port::detail
