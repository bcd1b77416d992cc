/*
 * Turns the received bytes of an answer, in whatever pieces they arrive, into one progress event
 * per line. Feed gathers a line across calls and tells it at its LF, and Flush tells what is left
 * at the end. An object made inactive ignores both.
 */
#include <algorithm>
#include <string_view>

#include "AnswerLines.h"
#include "HeaderBlockParser.h"

namespace port::detail {

CAnswerLines::CAnswerLines(std::string_view svMethod, std::string_view svUrl, bool bActive) : m_bActive(bActive)
{
    if (m_bActive) {
        m_event.eKind = port::EHttpProgress::kAnswerLine;
        m_event.tag = port::CurrentHttpExchangeTag();
        m_event.svMethod = svMethod;
        m_event.svUrl = svUrl;
    }
}

void CAnswerLines::Feed(const char* data, std::size_t length)
{
    if (!m_bActive) {
        return;
    }
    while (length > 0) {
        const std::size_t nEnd = std::string_view(data, length).find('\n');
        const std::size_t nPart = nEnd == std::string_view::npos ? length : nEnd;
        // Never wraps: no append goes past the room left, so m_strLine stays within kMaxLineBytes.
        // Bytes beyond it are dropped, and m_bOver marks the line as cut.
        const std::size_t nRoom = CHeaderBlockParser::kMaxLineBytes - m_strLine.size();
        m_strLine.append(data, std::min(nPart, nRoom));
        m_bOver = m_bOver || nPart > nRoom;
        if (nEnd == std::string_view::npos) {
            return;
        }
        Tell(m_bOver);
        data += nPart + 1;
        length -= nPart + 1;
    }
}

void CAnswerLines::Flush()
{
    if (m_bActive && (!m_strLine.empty() || m_bOver)) {
        // No LF came, so even a short rest is told as cut.
        Tell(true);
    }
}

void CAnswerLines::Tell(bool bCut)
{
    // Told as the grammar reads the line: without the CRs before its end.
    m_event.svText = CutLineEnd(m_strLine);
    m_event.bCut = bCut;
    port::NotifyHttpProgress(m_event);
    // Cleared only after the observers ran, since the event's text is taken from m_strLine.
    m_strLine.clear();
    m_bOver = false;
}

}  // namespace port::detail
