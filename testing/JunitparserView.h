// A JUnit XML report as Debian's junitparser reads it, for tests that check
// what a CI system would see.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace shdtest {

// The report as junitparser reads it: every count, and each case's result
// with its message and text, as JSON lines.
inline std::string LoadWithJunitparser(const std::filesystem::path& path)
{
    const std::string strScript =
        "import json, sys\n"
        "from junitparser import JUnitXml, Failure\n"
        "xml = JUnitXml.fromfile(sys.argv[1])\n"
        "print('total', xml.tests, xml.failures, xml.errors)\n"
        "for suite in xml:\n"
        "    print('suite', suite.name, suite.tests, suite.failures, len(list(suite)))\n"
        "    for case in suite:\n"
        "        failures = [r for r in case.result if isinstance(r, Failure)]\n"
        "        print('case', case.name, json.dumps([(f.message, f.type, f.text) for f in failures]))\n"
        "        print('out', json.dumps(case.system_out))\n";
    const std::filesystem::path scriptPath = path.parent_path() / "load.py";
    {
        std::FILE* pFile = std::fopen(scriptPath.c_str(), "w");
        std::fputs(strScript.c_str(), pFile);
        std::fclose(pFile);
    }
    const std::string strCommand = "/usr/bin/python3 '" + scriptPath.string() + "' '" + path.string() + "' 2>&1";
    std::FILE* pPipe = ::popen(strCommand.c_str(), "r");
    std::string strOut;
    char szBuffer[4096];
    for (std::size_t n; (n = std::fread(szBuffer, 1, sizeof(szBuffer), pPipe)) > 0;) {
        strOut.append(szBuffer, n);
    }
    ::pclose(pPipe);
    return strOut;
}

}  // namespace shdtest
