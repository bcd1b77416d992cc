/*
 * Turns a filter string into the sub-tests to run, out of a fixed table. SelectTestCases walks the
 * table and asks MatchesFilter about each name; that cuts the filter into an include and an
 * exclude half, whose globs reach MatchesGlob one by one. A chosen entry can then go to TitleOf or
 * CreateTestCase, which branch on its suite name and use its index.
 */
#include "TestCatalog.h"

#include <algorithm>

#include "SHDMgrMultiTestCases.h"
#include "SHDMultiTestCases.h"

namespace shdapp {

namespace {
constexpr const char* kDownloadSuite = "download";
constexpr const char* kRoomListSuite = "roomlist";

// The manager suite has no title text of its own.
const wchar_t* const kRoomListTitles[2] = {
    L"one room user list request, the room printed",
    L"a burst of room user list requests, each answered",
};

// Keeps empty parts: "a::b" gives "a", "" and "b", and an empty string gives one empty part, so
// callers skip empties themselves.
std::vector<std::string> Split(const std::string& str, char chSeparator)
{
    std::vector<std::string> vecParts;
    std::size_t nStart = 0;
    while (true) {
        const std::size_t nEnd = str.find(chSeparator, nStart);
        vecParts.push_back(str.substr(nStart, nEnd == std::string::npos ? nEnd : nEnd - nStart));
        if (nEnd == std::string::npos) {
            return vecParts;
        }
        nStart = nEnd + 1;
    }
}

bool MatchesAny(const std::string& strGlobs, const std::string& strName)
{
    for (const std::string& strGlob : Split(strGlobs, ':')) {
        if (!strGlob.empty() && MatchesGlob(strGlob, strName)) {
            return true;
        }
    }
    return false;
}
}  // namespace

const std::vector<CCatalogEntry>& Catalog()
{
    // Built on the first call and kept until exit, so the returned reference stays valid.
    static const std::vector<CCatalogEntry> s_vecCatalog = {
        {"download.0", kDownloadSuite, 0, true},  {"download.1", kDownloadSuite, 1, true},
        {"download.2", kDownloadSuite, 2, false}, {"download.3", kDownloadSuite, 3, false},
        {"download.4", kDownloadSuite, 4, false}, {"download.5", kDownloadSuite, 5, false},
        {"roomlist.0", kRoomListSuite, 0, true},  {"roomlist.1", kRoomListSuite, 1, true},
    };
    return s_vecCatalog;
}

std::wstring TitleOf(const CCatalogEntry& entry)
{
    if (std::string(entry.pszSuite) == kDownloadSuite) {
        return g_szTestCaseName[entry.dwIndex];
    }
    // The title array has two elements, so a further roomlist entry in the catalogue needs a title
    // there too.
    return kRoomListTitles[entry.dwIndex];
}

ITestCase* CreateTestCase(const CCatalogEntry& entry, const CSuiteSettings& settings)
{
    if (std::string(entry.pszSuite) == kDownloadSuite) {
        return new SHDMultiTestCases(entry.dwIndex, settings);
    }
    return new SHDMgrMultiTestCases(entry.dwIndex, settings);
}

bool MatchesGlob(const std::string& strPattern, const std::string& strName)
{
    // Greedy with one point of return: the last '*' seen takes one more
    // character whenever the rest does not match.
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t nStar = std::string::npos;
    std::size_t nStarName = 0;
    while (n < strName.size()) {
        if (p < strPattern.size() && (strPattern[p] == '?' || strPattern[p] == strName[n])) {
            ++p;
            ++n;
        } else if (p < strPattern.size() && strPattern[p] == '*') {
            // The star first stands for nothing: the name position stays and is remembered for a
            // retry.
            nStar = p++;
            nStarName = n;
        } else if (nStar != std::string::npos) {
            // For "*.1" against "a.0.1", the '1' fails on '0' after the first '.', so the star
            // grows from "a" to "a." and then "a.0", and ".1" matches the end.
            p = nStar + 1;
            n = ++nStarName;
        } else {
            return false;
        }
    }
    // The name is used up; only stars can still match nothing.
    while (p < strPattern.size() && strPattern[p] == '*') {
        ++p;
    }
    return p == strPattern.size();
}

bool MatchesFilter(const std::string& strFilter, const std::string& strName)
{
    const std::size_t nDash = strFilter.find('-');
    const std::string strPositive = strFilter.substr(0, nDash);
    // Only the first '-' divides: "a-b-c" includes "a" and excludes the single glob "b-c".
    const std::string strNegative = nDash == std::string::npos ? std::string() : strFilter.substr(nDash + 1);
    bool bHasPositive = false;
    for (const std::string& strGlob : Split(strPositive, ':')) {
        bHasPositive = bHasPositive || !strGlob.empty();
    }
    // "-roomlist.*" has no positive glob, so every name is included before the exclusion drops
    // both roomlist entries.
    const bool bIncluded = !bHasPositive || MatchesAny(strPositive, strName);
    return bIncluded && !MatchesAny(strNegative, strName);
}

std::vector<CCatalogEntry> SelectTestCases(const std::optional<std::string>& optFilter)
{
    std::vector<CCatalogEntry> vecSelected;
    if (!optFilter) {
        for (const CCatalogEntry& entry : Catalog()) {
            if (entry.bDefault) {
                vecSelected.push_back(entry);
            }
        }
        // The default list keeps the order the program has always had: each
        // suite's sub-test 0, then each suite's sub-test 1.
        std::stable_sort(vecSelected.begin(), vecSelected.end(),
                         [](const CCatalogEntry& a, const CCatalogEntry& b) { return a.dwIndex < b.dwIndex; });
        return vecSelected;
    }
    for (const CCatalogEntry& entry : Catalog()) {
        // The default flag plays no part here: "download.3" selects a sub-test that the default
        // list leaves out.
        if (MatchesFilter(*optFilter, entry.pszName)) {
            vecSelected.push_back(entry);
        }
    }
    return vecSelected;
}

}  // namespace shdapp
