// The archive writer on its own: header bytes that are not UTF-8 kept beside
// their text, entries outside a page, and a second Close that changes nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HarWriter.h"
#include "TestSupport.h"

namespace {

struct CHeaderCase {
    std::string strName;
    std::string strValue;
    std::string strNameText;    // what "name" holds
    std::string strNameBase64;  // "" when there must be no "_nameBase64"
    std::string strValueText;
    std::string strValueBase64;
};

TEST(HarWriterTest, HeaderBytesThatAreNotUtf8AreKeptBesideTheirText)
{
    const std::vector<CHeaderCase> vecCases = {
        {"X-Plain", "\xE5\xB0\x8F\xE6\x98\x8E", "X-Plain", "", "\xE5\xB0\x8F\xE6\x98\x8E", ""},
        {"X-One", "\xFF", "X-One", "", "\xEF\xBF\xBD", "/w=="},
        {"X-Two", "a\xFF", "X-Two", "", "a\xEF\xBF\xBD", "Yf8="},
        {"X-Three", "ab\xFF", "X-Three", "", "ab\xEF\xBF\xBD", "YWL/"},
        // A sequence cut short: each of its bytes is replaced.
        {"X-Cut", "\xE5\xB0", "X-Cut", "", "\xEF\xBF\xBD\xEF\xBF\xBD", "5bA="},
        {"X-\xE9", "v", "X-\xEF\xBF\xBD", "WC3p", "v", ""},
    };
    shdtest::CTempDir tmp("shd-har");
    const std::filesystem::path path = tmp.Path() / "a.har";
    shdapp::CHarWriter writer(path.string(), "9.9");
    std::string strError;
    ASSERT_TRUE(writer.Open(strError)) << strError;
    port::HttpExchangeRecord record;
    record.strMethod = "Get";
    record.strUrl = "http://127.0.0.1:1/";
    record.nStatus = 200;
    for (const CHeaderCase& c : vecCases) {
        record.vecResponseHeaders.emplace_back(c.strName, c.strValue);
    }
    writer.AddEntry(record);  // outside any page
    writer.BeginPage("download.0 #2");
    writer.AddEntry(record);
    writer.EndPage();
    EXPECT_EQ(writer.Close(), "");
    EXPECT_EQ(writer.Close(), "");

    rapidjson::Document doc;
    doc.Parse(shdtest::ReadWholeFile(path).c_str());
    ASSERT_TRUE(doc.IsObject()) << shdtest::ReadWholeFile(path);
    const rapidjson::Value& log = doc["log"];
    EXPECT_STREQ(log["creator"]["version"].GetString(), "9.9");
    ASSERT_EQ(log["pages"].Size(), 1u);
    EXPECT_STREQ(log["pages"][0]["title"].GetString(), "download.0 #2");
    ASSERT_EQ(log["entries"].Size(), 2u);
    EXPECT_FALSE(log["entries"][0].HasMember("pageref"));
    EXPECT_STREQ(log["entries"][1]["pageref"].GetString(), log["pages"][0]["id"].GetString());
    const auto headers = log["entries"][1]["response"]["headers"].GetArray();
    ASSERT_EQ(headers.Size(), vecCases.size());
    for (std::size_t i = 0; i < vecCases.size(); ++i) {
        const CHeaderCase& c = vecCases[i];
        SCOPED_TRACE(c.strNameText + ": " + c.strValueText);
        const rapidjson::Value& header = headers[static_cast<rapidjson::SizeType>(i)];
        EXPECT_EQ(header["name"].GetString(), c.strNameText);
        EXPECT_EQ(header["value"].GetString(), c.strValueText);
        EXPECT_EQ(header.HasMember("_nameBase64") ? header["_nameBase64"].GetString() : "", c.strNameBase64);
        EXPECT_EQ(header.HasMember("_valueBase64") ? header["_valueBase64"].GetString() : "", c.strValueBase64);
    }
}

}  // namespace
