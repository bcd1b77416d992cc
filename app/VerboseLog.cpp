#include "VerboseLog.h"

#include <string_view>

#include "port/escape.h"

namespace shdapp {

namespace {

std::string Escaped(std::string_view svText)
{
    return port::EscapeOutsideText(svText);
}

// The host as the URL names it: between "://" and the port or path.
std::string HostOf(const std::string& strUrl)
{
    std::size_t nStart = strUrl.find("://");
    nStart = nStart == std::string::npos ? 0 : nStart + 3;
    const std::size_t nEnd = strUrl.find_first_of(":/?", nStart);
    return strUrl.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
}

std::string RequestBlock(const port::HttpExchangeRecord& record)
{
    if (record.strRequestLine.empty()) {
        return std::string();
    }
    std::string strOut = "> " + Escaped(record.strRequestLine) + "\n";
    for (const auto& [strName, strValue] : record.vecRequestHeaders) {
        strOut += "> " + Escaped(strName) + ": " + Escaped(strValue) + "\n";
    }
    return strOut + ">\n";
}

std::string AnswerBlock(const port::HttpExchangeRecord& record)
{
    if (record.strStatusLine.empty()) {
        return std::string();
    }
    std::string strOut = "< " + Escaped(record.strStatusLine) + "\n";
    for (const auto& [strName, strValue] : record.vecResponseHeaders) {
        strOut += "< " + Escaped(strName) + ": " + Escaped(strValue) + "\n";
    }
    return strOut + "<\n";
}

// bWhere: nothing else of the exchange says where it went (no request was sent).
std::string ErrorLine(DWORD dwError, bool bWhere, std::string_view svMethod, std::string_view svUrl)
{
    if (dwError == 0) {
        return std::string();
    }
    std::string strLine = "* Error " + std::to_string(dwError);
    const std::string strName = port::HttpErrorName(dwError);
    if (!strName.empty()) {
        strLine += " " + strName;
    }
    if (bWhere) {
        strLine += ": " + Escaped(svMethod) + " " + Escaped(svUrl);
    }
    return strLine + "\n";
}

std::string ErrorLine(const port::HttpExchangeRecord& record)
{
    return ErrorLine(record.dwError, record.strRequestLine.empty(), record.strMethod, record.strUrl);
}

// Cut at a line end where one lies within the cap, so that no line is
// broken in the middle of an escape or a character.
std::string Capped(const std::string& strBlock, std::size_t nCapBytes, const char* pszWhat)
{
    if (strBlock.size() <= nCapBytes) {
        return strBlock;
    }
    // The line end itself is kept, so it must lie before the cap's last byte.
    std::size_t nCut = nCapBytes == 0 ? std::string::npos : strBlock.rfind('\n', nCapBytes - 1);
    nCut = nCut == std::string::npos ? 0 : nCut + 1;
    return strBlock.substr(0, nCut) + "[" + pszWhat + " cut: " + std::to_string(strBlock.size()) +
           " bytes, the first " + std::to_string(nCut) + " shown, at most " + std::to_string(nCapBytes) + "]\n";
}

}  // namespace

std::string FormatProgress(const std::string& strLabel, const port::HttpProgressEvent& event)
{
    switch (event.eKind) {
    case port::EHttpProgress::kConnected:
        return strLabel + "* Connected to " + Escaped(HostOf(std::string(event.svUrl))) + " (" +
               Escaped(event.svAddress) + ") port " + std::to_string(event.nPort) + "\n";
    case port::EHttpProgress::kRequestSent: {
        // Request line, headers and the blank line that ends them, each a
        // line of its own; a last line without its end is shown all the same.
        std::string strOut;
        std::string_view svRest = event.svText;
        while (!svRest.empty()) {
            const std::size_t nEnd = svRest.find('\n');
            std::string_view svLine = svRest.substr(0, nEnd);
            svRest.remove_prefix(nEnd == std::string_view::npos ? svRest.size() : nEnd + 1);
            if (!svLine.empty() && svLine.back() == '\r') {
                svLine.remove_suffix(1);
            }
            strOut += svLine.empty() ? strLabel + ">\n" : strLabel + "> " + Escaped(svLine) + "\n";
        }
        return strOut;
    }
    case port::EHttpProgress::kAnswerLine: {
        std::string strOut = event.svText.empty() ? strLabel + "<\n" : strLabel + "< " + Escaped(event.svText) + "\n";
        if (event.bCut) {
            // On a line of its own: nothing a server sends can make one.
            strOut += strLabel + "* the line above is cut short: the answer ended inside it, or it was too long\n";
        }
        return strOut;
    }
    case port::EHttpProgress::kEnd:
        break;
    }
    const std::string strLine = ErrorLine(event.dwError, !event.bRequestSent, event.svMethod, event.svUrl);
    return strLine.empty() ? strLine : strLabel + strLine;
}

std::string FormatJudgedExchange(const port::HttpExchangeRecord& record, std::size_t nCapBytes)
{
    std::string strOut = "exchange judged: " + Escaped(record.strMethod) + " " + Escaped(record.strUrl) + "\n";
    strOut += Capped(RequestBlock(record), nCapBytes, "request headers");
    strOut += Capped(AnswerBlock(record), nCapBytes, "answer headers");
    if (record.strStatusLine.empty() && record.dwError == 0) {
        strOut += "* no answer was recorded\n";
    }
    return strOut + ErrorLine(record);
}

CVerboseLog::CVerboseLog(std::FILE* pStream) : m_pStream(pStream) {}

CVerboseLog::~CVerboseLog() = default;

void CVerboseLog::BeginTestCase(const std::string& strName)
{
    port::CMutexLock lock(m_mtx);
    m_strTestCase = strName;
}

void CVerboseLog::Write(const port::HttpProgressEvent& event)
{
    std::string strLabel;
    {
        port::CMutexLock lock(m_mtx);
        if (m_bClosed) {
            return;
        }
        const std::pair<const void*, DWORD> key(event.tag.pOwner, event.tag.dwTask);
        auto it = m_mapLabels.find(key);
        if (it == m_mapLabels.end()) {
            it = m_mapLabels.emplace(key, m_strTestCase.empty() ? std::string() : "[" + Escaped(m_strTestCase) + "] ")
                     .first;
        }
        strLabel = it->second;
        if (event.eKind == port::EHttpProgress::kEnd) {
            m_mapLabels.erase(it);
        }
        ++m_nWriting;
    }
    const std::string strTrace = FormatProgress(strLabel, event);
    // Outside the lock: a stream that blocks must not hold the other writers
    // or Close beyond its limit.
    if (!strTrace.empty()) {
        std::fwrite(strTrace.data(), 1, strTrace.size(), m_pStream);
        std::fflush(m_pStream);
    }
    port::CMutexLock lock(m_mtx);
    --m_nWriting;
    m_cvIdle.notify_all();
}

bool CVerboseLog::Close(std::chrono::milliseconds limit)
{
    const auto tpDeadline = std::chrono::steady_clock::now() + limit;
    port::CMutexLock lock(m_mtx);
    m_bClosed = true;
    while (m_nWriting != 0) {
        if (lock.WaitUntil(m_cvIdle, tpDeadline) == std::cv_status::timeout) {
            return m_nWriting == 0;
        }
    }
    return true;
}

}  // namespace shdapp
