// The report's XML writer: elements, attributes and text, indented by two
// spaces, written as UTF-8 to a descriptor that stays the caller's. Linux
// uses libxml2's xmlwriter, Windows the system's own XmlLite; both escape the
// markup ('<', '&', quotes) and take UTF-8 text that is already fit for XML
// (see port::EscapeOutsideText), so one report reads the same from both.
// The first failure sticks: later calls do nothing and Finish says why.
#pragma once

#include <memory>
#include <string>

namespace shdapp {

class CReportXml {
public:
    explicit CReportXml(int fd);
    ~CReportXml();
    CReportXml(const CReportXml&) = delete;
    CReportXml& operator=(const CReportXml&) = delete;

    bool Ok() const;
    void Start(const char* pszElement);
    void End();
    void Attribute(const char* pszName, const std::string& strValue);
    void Text(const std::string& strText);
    // Ends the document and writes out what is buffered. False with the
    // reason when any call failed.
    bool Finish(std::string& strError);

private:
    class CImpl;
    std::unique_ptr<CImpl> m_upImpl;
};

}  // namespace shdapp
