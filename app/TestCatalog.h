// Every test case the program can run, by a stable name, and the choice of
// test cases that a filter makes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ITestCase.h"
#include "SuiteSettings.h"
#include "port/types.h"

namespace shdapp {

struct CCatalogEntry {
    const char* pszName;   // "download.3"
    const char* pszSuite;  // "download"
    DWORD dwIndex;         // the sub-test index handed to the suite
    bool bDefault;         // run when no filter is given
};

// In the catalogue's order: the direct downloader suite's sub-tests 0 to 5,
// then the manager suite's 0 and 1. Filtered runs follow this order.
const std::vector<CCatalogEntry>& Catalog();

// A sub-test's title: the suite's own where it has one.
std::wstring TitleOf(const CCatalogEntry& entry);

// A new test case object for the entry, made with the settings; the caller
// owns it.
ITestCase* CreateTestCase(const CCatalogEntry& entry, const CSuiteSettings& settings);

// One glob: '*' matches any run of characters, '?' any one character.
bool MatchesGlob(const std::string& strPattern, const std::string& strName);

// GoogleTest's filter rules: globs separated by ':', and after the first '-'
// the globs to exclude; no positive glob means every name.
bool MatchesFilter(const std::string& strFilter, const std::string& strName);

// Without a filter: the default list, in the order the program has always
// run it (download.0, roomlist.0, download.1, roomlist.1). With one: every
// match, in the catalogue's order; empty when nothing matches.
std::vector<CCatalogEntry> SelectTestCases(const std::optional<std::string>& optFilter);

}  // namespace shdapp
