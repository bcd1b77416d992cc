#include "RunReport.h"

#include <pugixml.hpp>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "port/crt.h"

namespace shdapp {

namespace {
bool NeedsEscape(wchar_t ch)
{
    return (ch < 0x20 && ch != L'\t' && ch != L'\n') || (ch >= 0x7F && ch <= 0x9F) || (ch >= 0xD800 && ch <= 0xDFFF) ||
           ch == 0xFFFE || ch == 0xFFFF || static_cast<unsigned long>(ch) > 0x10FFFF;
}

std::string XmlText(const std::wstring& strText)
{
    return crt::ToUtf8(EscapeForXml(strText));
}

std::string Seconds(double dSeconds)
{
    char szBuffer[32];
    std::snprintf(szBuffer, sizeof(szBuffer), "%.3f", dSeconds);
    return szBuffer;
}

std::wstring JoinLines(const std::vector<std::wstring>& vecLines)
{
    std::wstring strJoined;
    for (const std::wstring& strLine : vecLines) {
        strJoined += strLine + L"\n";
    }
    return strJoined;
}
}  // namespace

std::wstring EscapeForXml(const std::wstring& strText)
{
    std::wstring strOut;
    strOut.reserve(strText.size());
    for (wchar_t ch : strText) {
        if (NeedsEscape(ch)) {
            strOut += crt::format(static_cast<unsigned long>(ch) > 0xFF ? L"\\u%04X" : L"\\x%02X",
                                  static_cast<unsigned>(ch));
        } else {
            strOut += ch;
        }
    }
    return strOut;
}

bool WriteJUnitReport(const std::string& strPath, const std::vector<CTestCaseRecord>& vecRecords, std::string& strError)
{
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";

    // Totals are filled in once every test case has been seen.
    auto appendSuiteNode = [](pugi::xml_node parent, const char* pszElement, const std::string& strName) {
        pugi::xml_node node = parent.append_child(pszElement);
        node.append_attribute("name") = strName.c_str();
        for (const char* pszTotal : {"tests", "failures", "errors", "skipped", "time"}) {
            node.append_attribute(pszTotal) = 0;
        }
        return node;
    };
    struct CTotals {
        pugi::xml_node node;
        int nTests = 0;
        int nFailures = 0;
        double dSeconds = 0;
        void Add(const CTestCaseRecord& record)
        {
            ++nTests;
            nFailures += record.bPassed ? 0 : 1;
            dSeconds += record.dSeconds;
        }
        void Write() const
        {
            node.attribute("tests") = nTests;
            node.attribute("failures") = nFailures;
            node.attribute("time") = Seconds(dSeconds).c_str();
        }
    };

    CTotals all;
    all.node = appendSuiteNode(doc, "testsuites", "shd-harness");
    std::map<std::string, CTotals> mapSuites;
    for (const CTestCaseRecord& record : vecRecords) {
        auto it = mapSuites.find(record.strSuite);
        if (it == mapSuites.end()) {
            CTotals suite;
            suite.node = appendSuiteNode(all.node, "testsuite", record.strSuite);
            it = mapSuites.emplace(record.strSuite, suite).first;
        }
        pugi::xml_node testcase = it->second.node.append_child("testcase");
        testcase.append_attribute("name") = record.strName.c_str();
        testcase.append_attribute("classname") = record.strSuite.c_str();
        testcase.append_attribute("time") = Seconds(record.dSeconds).c_str();
        if (!record.bPassed) {
            pugi::xml_node failure = testcase.append_child("failure");
            const std::string strMessage = record.bTimedOut
                                               ? "did not end within " + std::to_string(record.nTimeoutSeconds) + " s"
                                               : std::string("testcase Failed");
            failure.append_attribute("message") = strMessage.c_str();
            failure.append_attribute("type") = record.bTimedOut ? "timeout" : "failure";
            failure.text().set(XmlText(JoinLines(record.vecBoxes)).c_str());
        }
        testcase.append_child("system-out").text().set(XmlText(record.strConsole).c_str());
        // A passing test case's boxes are kept too, where CI shows error output.
        if (record.bPassed && !record.vecBoxes.empty()) {
            testcase.append_child("system-err").text().set(XmlText(JoinLines(record.vecBoxes)).c_str());
        }
        it->second.Add(record);
        all.Add(record);
    }
    for (const auto& [strSuite, suite] : mapSuites) {
        suite.Write();
    }
    all.Write();

    errno = 0;
    if (!doc.save_file(strPath.c_str(), "  ", pugi::format_default, pugi::encoding_utf8)) {
        strError = errno != 0 ? std::strerror(errno) : "cannot write the file";
        return false;
    }
    return true;
}

}  // namespace shdapp
