/*
 * Turns the report's calls into XML through libxml2: they go to the text writer, whose output
 * buffer hands its bytes to WriteToSink and so to the descriptor. Library results gather in m_bOk,
 * the system's error number in the sink. Finish must come last, as it flushes the buffer and joins
 * both into one verdict.
 */
#include <libxml/xmlwriter.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "ReportXml.h"

namespace shdapp {

namespace {

// Where the library's output goes: the descriptor, every byte or an error.
struct CFdSink {
    int m_fd;
    int m_nErrno = 0;
};

int WriteToSink(void* pContext, const char* pBuffer, int nLength)
{
    auto* pSink = static_cast<CFdSink*>(pContext);
    // A write may take only part of the bytes: of 4096 with 1000 written, the next round starts at
    // 1000 and asks for 3096.
    for (int nDone = 0; nDone < nLength;) {
        const ssize_t nWritten = ::write(pSink->m_fd, pBuffer + nDone, static_cast<std::size_t>(nLength - nDone));
        if (nWritten < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Kept at once, before another call can change errno; Finish turns it into the reason.
            pSink->m_nErrno = errno;
            return -1;
        }
        nDone += static_cast<int>(nWritten);
    }
    return nLength;
}

// The descriptor stays the caller's.
int CloseSink(void*)
{
    return 0;
}

const xmlChar* Name(const char* psz)
{
    return reinterpret_cast<const xmlChar*>(psz);
}

}  // namespace

class CReportXml::CImpl {
public:
    explicit CImpl(int fd) : m_sink{fd}
    {
        // The writer owns the output buffer from here on, and frees it with itself.
        xmlOutputBuffer* pOutput = xmlOutputBufferCreateIO(WriteToSink, CloseSink, &m_sink, nullptr);
        m_pWriter = pOutput != nullptr ? xmlNewTextWriter(pOutput) : nullptr;
        if (m_pWriter == nullptr) {
            // Without a writer nothing else owns the buffer, so it is closed here.
            if (pOutput != nullptr) {
                xmlOutputBufferClose(pOutput);
            }
            m_bOk = false;
            m_nErrno = ENOMEM;
            return;
        }
        Check(xmlTextWriterSetIndent(m_pWriter, 1));
        Check(xmlTextWriterSetIndentString(m_pWriter, Name("  ")));
        Check(xmlTextWriterStartDocument(m_pWriter, "1.0", "UTF-8", nullptr));
    }
    ~CImpl()
    {
        if (m_pWriter != nullptr) {
            // Also closes the output buffer, which may still write through m_sink; members outlive
            // this body, so the sink is still there.
            xmlFreeTextWriter(m_pWriter);
        }
    }
    CImpl(const CImpl&) = delete;
    CImpl& operator=(const CImpl&) = delete;

    // libxml2 returns -1 on failure, otherwise a count that may be 0; once false, m_bOk stays
    // false.
    void Check(int nResult) { m_bOk = m_bOk && nResult >= 0; }

    xmlTextWriter* m_pWriter = nullptr;
    CFdSink m_sink;
    bool m_bOk = true;
    int m_nErrno = 0;
};

CReportXml::CReportXml(int fd) : m_upImpl(std::make_unique<CImpl>(fd)) {}

CReportXml::~CReportXml() = default;

bool CReportXml::Ok() const
{
    return m_upImpl->m_bOk;
}

void CReportXml::Start(const char* pszElement)
{
    if (Ok()) {
        m_upImpl->Check(xmlTextWriterStartElement(m_upImpl->m_pWriter, Name(pszElement)));
    }
}

void CReportXml::End()
{
    if (Ok()) {
        m_upImpl->Check(xmlTextWriterEndElement(m_upImpl->m_pWriter));
    }
}

void CReportXml::Attribute(const char* pszName, const std::string& strValue)
{
    if (Ok()) {
        m_upImpl->Check(xmlTextWriterWriteAttribute(m_upImpl->m_pWriter, Name(pszName), Name(strValue.c_str())));
    }
}

void CReportXml::Text(const std::string& strText)
{
    if (Ok()) {
        m_upImpl->Check(xmlTextWriterWriteString(m_upImpl->m_pWriter, Name(strText.c_str())));
    }
}

bool CReportXml::Finish(std::string& strError)
{
    if (Ok()) {
        m_upImpl->Check(xmlTextWriterEndDocument(m_upImpl->m_pWriter));
        m_upImpl->Check(xmlTextWriterFlush(m_upImpl->m_pWriter));
    }
    if (Ok() && m_upImpl->m_sink.m_nErrno == 0) {
        return true;
    }
    // The write error is the most exact reason, then ENOMEM from the constructor; EIO stands in
    // when a library call failed and neither was set.
    const int nErrno = m_upImpl->m_sink.m_nErrno != 0 ? m_upImpl->m_sink.m_nErrno
                                                      : (m_upImpl->m_nErrno != 0 ? m_upImpl->m_nErrno : EIO);
    strError = std::generic_category().message(nErrno);
    return false;
}

}  // namespace shdapp
