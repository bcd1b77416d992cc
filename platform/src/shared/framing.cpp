// The answers on one connection, stepped over by their framing.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "ConnectionFraming.h"
#include "port/ascii.h"
#include "port/decimal.h"

namespace port::detail {

namespace {

// A stated length has at most this many digits: more would not fit in 64
// bits, and no answer here is that long.
constexpr std::size_t kMaxLengthDigits = 18;

// Calls take(element) for each element of a comma-separated list, trimmed;
// stops and returns false when take does.
template <class Take>
bool EachListElement(std::string_view list, Take take)
{
    for (;;) {
        const std::size_t comma = list.find(',');
        if (!take(port::Trim(list.substr(0, comma), kValueSpaces))) {
            return false;
        }
        if (comma == std::string_view::npos) {
            return true;
        }
        list.remove_prefix(comma + 1);
    }
}

// The framing of a body by its header block, or nothing when the body's end
// cannot be told and the rest of the connection is not framed.
std::optional<BodyFraming> FramingOf(int nStatus, const HeaderList& headers)
{
    BodyFraming framing;
    if (nStatus == 101) {
        return std::nullopt;  // another protocol follows
    }
    if (nStatus == 204 || nStatus == 304) {
        return framing;  // never a body, whatever the headers say
    }
    bool bCoded = false;
    std::string strLastCoding;
    bool bLength = false;
    bool bBadLength = false;
    for (const auto& [name, value] : headers) {
        if (port::EqualsNoCaseAscii(name, std::string_view("transfer-encoding"))) {
            bCoded = true;
            EachListElement(value, [&](std::string_view coding) {
                if (!coding.empty()) {
                    strLastCoding = port::AsciiLower(std::string(coding));
                }
                return true;
            });
        } else if (port::EqualsNoCaseAscii(name, std::string_view("content-length"))) {
            // "Content-Length: 5, 5" and two equal fields are one length; any
            // other disagreement, or no number, leaves the body's end unknown.
            const bool bNumbers = EachListElement(value, [&](std::string_view digits) {
                const std::optional<std::uint64_t> optLength = digits.size() > kMaxLengthDigits
                                                                   ? std::nullopt
                                                                   : port::ParseDecimal(digits, UINT64_MAX);
                if (!optLength) {
                    return false;
                }
                const std::uint64_t ullLength = *optLength;
                if (bLength && ullLength != framing.ullLength) {
                    return false;
                }
                bLength = true;
                framing.ullLength = ullLength;
                return true;
            });
            bBadLength = bBadLength || !bNumbers;
        }
    }
    // A transfer coding decides over any length; one that does not end in
    // chunked runs to the close.
    if (bCoded) {
        framing.ullLength = 0;
        framing.eKind = strLastCoding == "chunked" ? BodyFraming::EKind::kChunked : BodyFraming::EKind::kToClose;
        return framing;
    }
    if (bBadLength) {
        return std::nullopt;
    }
    framing.eKind = bLength ? BodyFraming::EKind::kLength : BodyFraming::EKind::kToClose;
    return framing;
}

}  // namespace

void CConnectionFraming::Received(const char* data, std::size_t length, std::string* pHeaderBytes)
{
    while (length > 0) {
        std::size_t taken = 0;
        switch (m_phase) {
        case EPhase::kHeaderBlock:
            taken = TakeHeaderBytes(data, length);
            if (pHeaderBytes != nullptr) {
                pHeaderBytes->append(data, taken);
            }
            break;
        case EPhase::kLength:
        case EPhase::kChunkData: {
            taken = static_cast<std::size_t>(std::min<std::uint64_t>(m_ullLeft, length));
            m_ullLeft -= taken;
            if (m_ullLeft == 0) {
                m_phase = m_phase == EPhase::kLength ? EPhase::kHeaderBlock : EPhase::kChunkEnd;
                if (m_phase == EPhase::kHeaderBlock) {
                    NextAnswer();
                }
            }
            break;
        }
        case EPhase::kChunkSize:
        case EPhase::kChunkEnd:
        case EPhase::kTrailer:
            taken = TakeLineBytes(data, length);
            break;
        case EPhase::kUnframed:
            m_ullUnjudged += length;
            taken = length;
            break;
        }
        data += taken;
        length -= taken;
    }
}

void CConnectionFraming::Ended()
{
    if (m_dwError == 0 && InsideHeaderBlock()) {
        m_dwError = HeaderBlockError(CHeaderBlockParser::State::kReading);
        m_phase = EPhase::kUnframed;
    }
}

std::size_t CConnectionFraming::TakeHeaderBytes(const char* data, std::size_t length)
{
    const std::size_t taken = m_block.FeedBytes(data, length);
    const CHeaderBlockParser::State state = m_block.GetState();
    if (state == CHeaderBlockParser::State::kReading) {
        return taken;
    }
    if (state != CHeaderBlockParser::State::kDone) {
        // Refused: the connection is no longer framed, and what the refusing
        // byte and the rest are is not judged.
        m_dwError = HeaderBlockError(state);
        m_phase = EPhase::kUnframed;
        return taken;
    }
    ++m_nAnswers;
    const std::optional<BodyFraming> framing = FramingOf(m_block.Status(), m_block.Headers());
    m_lastAnswer.nStatus = m_block.Status();
    m_lastAnswer.strReason = m_block.Reason();
    m_lastAnswer.headers = m_block.TakeHeaders();
    BeginBody(framing);
    return taken;
}

void CConnectionFraming::BeginBody(const std::optional<BodyFraming>& framing)
{
    if (!framing) {
        m_phase = EPhase::kUnframed;
        return;
    }
    switch (framing->eKind) {
    case BodyFraming::EKind::kNone:
        NextAnswer();
        break;
    case BodyFraming::EKind::kLength:
        m_ullLeft = framing->ullLength;
        m_phase = EPhase::kLength;
        if (m_ullLeft == 0) {
            NextAnswer();
        }
        break;
    case BodyFraming::EKind::kChunked:
        m_phase = EPhase::kChunkSize;
        m_strLine.clear();
        m_bLineCut = false;
        break;
    case BodyFraming::EKind::kToClose:
        m_phase = EPhase::kUnframed;
        break;
    }
}

void CConnectionFraming::NextAnswer()
{
    m_block = CHeaderBlockParser();
    m_phase = EPhase::kHeaderBlock;
}

std::size_t CConnectionFraming::TakeLineBytes(const char* data, std::size_t length)
{
    const void* lf = std::memchr(data, '\n', length);
    const std::size_t taken = lf == nullptr ? length
                                            : static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
    const std::size_t cbText = lf == nullptr ? taken : taken - 1;
    if (m_strLine.size() + cbText > kMaxChunkLineBytes) {
        m_bLineCut = true;
    } else {
        m_strLine.append(data, cbText);
    }
    if (lf != nullptr) {
        EndLine();
    }
    return taken;
}

void CConnectionFraming::EndLine()
{
    const std::string_view line = CutLineEnd(m_strLine);
    const bool bCut = m_bLineCut;
    const std::string strLine(line);
    m_strLine.clear();
    m_bLineCut = false;
    if (bCut) {
        m_phase = EPhase::kUnframed;
        return;
    }
    switch (m_phase) {
    case EPhase::kChunkSize: {
        // Hex digits, then perhaps blanks and extensions (";name=value").
        std::uint64_t ullSize = 0;
        std::size_t nDigits = 0;
        while (nDigits < strLine.size() && port::HexDigitValue(strLine[nDigits]) >= 0) {
            ullSize = ullSize * 16 + static_cast<std::uint64_t>(port::HexDigitValue(strLine[nDigits]));
            ++nDigits;
        }
        const std::string_view rest = port::Trim(std::string_view(strLine).substr(nDigits), kValueSpaces);
        if (nDigits == 0 || nDigits > 15 || (!rest.empty() && rest.front() != ';')) {
            m_phase = EPhase::kUnframed;
            return;
        }
        if (ullSize == 0) {
            m_phase = EPhase::kTrailer;
        } else {
            m_ullLeft = ullSize;
            m_phase = EPhase::kChunkData;
        }
        return;
    }
    case EPhase::kChunkEnd:
        // The chunk's data is followed by its line end and nothing else.
        m_phase = strLine.empty() ? EPhase::kChunkSize : EPhase::kUnframed;
        return;
    case EPhase::kTrailer:
        if (strLine.empty()) {
            NextAnswer();
        }
        return;
    default:
        return;
    }
}

}  // namespace port::detail
