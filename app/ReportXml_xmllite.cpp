// The report through XmlLite, the XML writer that Windows itself ships.
// xmllite.dll is loaded at run time from the system folder alone: mingw-w64
// has its header but no import library for it, and a search of the
// program's own folder or the working folder could load a planted copy.
#include "port/windows.h"
// After <windows.h>, which the port's header brings.
#include <io.h>
#include <objidl.h>
#include <xmllite.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "ReportXml.h"
#include "port/crt.h"

namespace shdapp {

namespace {

// The writer's output: every byte to the descriptor, or the error kept.
class CFdStream final : public ISequentialStream {
public:
    explicit CFdStream(int fd) : m_fd(fd) {}
    virtual ~CFdStream() = default;
    CFdStream(const CFdStream&) = delete;
    CFdStream& operator=(const CFdStream&) = delete;

    int Errno() const { return m_nErrno; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(ISequentialStream))) {
            *ppv = static_cast<ISequentialStream*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The object lives on the caller's stack and outlives the writer that
    // holds it: the count is kept for the rules' sake only.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_nRefs; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_nRefs; }

    HRESULT STDMETHODCALLTYPE Read(void*, ULONG, ULONG* pcbRead) override
    {
        if (pcbRead != nullptr) {
            *pcbRead = 0;
        }
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override
    {
        const auto* pBytes = static_cast<const char*>(pv);
        ULONG nDone = 0;
        while (nDone < cb) {
            const unsigned nChunk = cb - nDone > 0x10000000 ? 0x10000000u : static_cast<unsigned>(cb - nDone);
            const int nWritten = ::_write(m_fd, pBytes + nDone, nChunk);
            if (nWritten < 0) {
                m_nErrno = errno;
                break;
            }
            nDone += static_cast<ULONG>(nWritten);
        }
        if (pcbWritten != nullptr) {
            *pcbWritten = nDone;
        }
        return nDone == cb ? S_OK : STG_E_WRITEFAULT;
    }

private:
    int m_fd;
    int m_nErrno = 0;
    ULONG m_nRefs = 1;
};

using CreateXmlWriterFn = decltype(&CreateXmlWriter);

// The system's writer factory, looked up once; null when the system has none.
CreateXmlWriterFn XmlWriterFactory()
{
    static const CreateXmlWriterFn pfnCreate = [] {
        HMODULE hModule = LoadLibraryExW(L"xmllite.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (hModule == nullptr) {
            return CreateXmlWriterFn{};
        }
        // Kept loaded for the life of the process. The detour through a
        // function without parameters is the accepted way to give a looked-up
        // address its real type.
        const FARPROC pfn = GetProcAddress(hModule, "CreateXmlWriter");
        return reinterpret_cast<CreateXmlWriterFn>(reinterpret_cast<void (*)()>(pfn));
    }();
    return pfnCreate;
}

std::wstring Wide(const char* pszUtf8)
{
    return crt::FromUtf8(pszUtf8);
}

}  // namespace

class CReportXml::CImpl {
public:
    explicit CImpl(int fd) : m_stream(fd)
    {
        const CreateXmlWriterFn pfnCreate = XmlWriterFactory();
        if (pfnCreate == nullptr) {
            m_strError = "the system's XML writer (xmllite.dll) is not available";
            m_bOk = false;
            return;
        }
        void* pv = nullptr;
        Check(pfnCreate(__uuidof(IXmlWriter), &pv, nullptr));
        m_pWriter = static_cast<IXmlWriter*>(pv);
        if (m_pWriter == nullptr) {
            m_bOk = false;
            return;
        }
        // As the Linux writer: no byte-order mark, indented, a declaration
        // that names UTF-8 and says nothing of standalone.
        Check(m_pWriter->SetProperty(XmlWriterProperty_ByteOrderMark, FALSE));
        Check(m_pWriter->SetProperty(XmlWriterProperty_Indent, TRUE));
        Check(m_pWriter->SetOutput(&m_stream));
        if (m_bOk) {
            Check(m_pWriter->WriteStartDocument(XmlStandalone_Omit));
        }
    }
    ~CImpl()
    {
        if (m_pWriter != nullptr) {
            // Drops the writer's hold on the stream before the stream goes.
            m_pWriter->SetOutput(nullptr);
            m_pWriter->Release();
        }
    }
    CImpl(const CImpl&) = delete;
    CImpl& operator=(const CImpl&) = delete;

    void Check(HRESULT hr) { m_bOk = m_bOk && SUCCEEDED(hr); }

    CFdStream m_stream;
    IXmlWriter* m_pWriter = nullptr;
    bool m_bOk = true;
    std::string m_strError;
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
        m_upImpl->Check(m_upImpl->m_pWriter->WriteStartElement(nullptr, Wide(pszElement).c_str(), nullptr));
    }
}

void CReportXml::End()
{
    if (Ok()) {
        m_upImpl->Check(m_upImpl->m_pWriter->WriteEndElement());
    }
}

void CReportXml::Attribute(const char* pszName, const std::string& strValue)
{
    if (Ok()) {
        // Not every XmlLite escapes a double quote inside an attribute value
        // (Wine's writes it as it is, and the report would not parse). Only a
        // failure's message can hold one, a reason quoting server text, and
        // the element's text keeps the reason exactly: the message takes
        // single quotes in its place.
        std::wstring strWide = crt::FromUtf8(strValue);
        std::replace(strWide.begin(), strWide.end(), L'"', L'\'');
        m_upImpl->Check(
            m_upImpl->m_pWriter->WriteAttributeString(nullptr, Wide(pszName).c_str(), nullptr, strWide.c_str()));
    }
}

void CReportXml::Text(const std::string& strText)
{
    if (Ok()) {
        m_upImpl->Check(m_upImpl->m_pWriter->WriteString(crt::FromUtf8(strText).c_str()));
    }
}

bool CReportXml::Finish(std::string& strError)
{
    if (Ok()) {
        m_upImpl->Check(m_upImpl->m_pWriter->WriteEndDocument());
        m_upImpl->Check(m_upImpl->m_pWriter->Flush());
        // The writer ends the file at the last '>'; the report, as any text
        // file, ends with a line end, as the Linux writer's does.
        m_upImpl->Check(m_upImpl->m_stream.Write("\r\n", 2, nullptr));
    }
    if (Ok() && m_upImpl->m_stream.Errno() == 0) {
        return true;
    }
    if (!m_upImpl->m_strError.empty()) {
        strError = m_upImpl->m_strError;
    } else {
        strError = std::generic_category().message(m_upImpl->m_stream.Errno() != 0 ? m_upImpl->m_stream.Errno() : EIO);
    }
    return false;
}

}  // namespace shdapp
