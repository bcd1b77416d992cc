#include "VerboseLog.h"

#include <string_view>

#include "port/escape.h"

namespace shdapp {

namespace {

std::string Escaped(const std::string& strText)
{
    return port::EscapeOutsideText(std::string_view(strText));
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

std::string ErrorLine(const port::HttpExchangeRecord& record)
{
    if (record.dwError == 0) {
        return std::string();
    }
    std::string strLine = "* Error " + std::to_string(record.dwError);
    const std::string strName = port::HttpErrorName(record.dwError);
    if (!strName.empty()) {
        strLine += " " + strName;
    }
    // Nothing else of the exchange says where it went.
    if (record.strRequestLine.empty()) {
        strLine += ": " + Escaped(record.strMethod) + " " + Escaped(record.strUrl);
    }
    return strLine + "\n";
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

std::string FormatExchangeTrace(const port::HttpExchangeRecord& record)
{
    std::string strOut;
    if (!record.strServerAddress.empty()) {
        strOut += "* Connected to " + Escaped(HostOf(record.strUrl)) + " (" + Escaped(record.strServerAddress) +
                  ") port " + std::to_string(record.nServerPort) + "\n";
    }
    return strOut + RequestBlock(record) + AnswerBlock(record) + ErrorLine(record);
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

void CVerboseLog::Write(const port::HttpExchangeRecord& record)
{
    const std::string strTrace = FormatExchangeTrace(record);
    {
        port::CMutexLock lock(m_mtx);
        if (m_bClosed) {
            return;
        }
        ++m_nWriting;
    }
    // Outside the lock: a stream that blocks must not hold the other writers
    // or Close beyond its limit.
    std::fwrite(strTrace.data(), 1, strTrace.size(), m_pStream);
    std::fflush(m_pStream);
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
