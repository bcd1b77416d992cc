// The archive writer on its own: header bytes that are not UTF-8 kept beside
// their text, entries outside a page, the query's parts, and a second Close
// that changes nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "HarWriter.h"
#include "TestSupport.h"

namespace {

// Runs CHarWriter through Open, AddEntry and Close, then parses the finished file with rapidjson,
// so the checks hold for the JSON a reader sees and not for one spelling of it. Each table sets
// inputs beside the expected result, and results are matched to their rows by index, so the writer
// must keep the order in which headers, entries and query pairs came. ToValidUtf8 is also called
// directly, on buffers without a terminator.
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
    // The Base64 is of the original bytes, not of the replaced text: FF gives "/w==" and 61 FF
    // gives "Yf8=". X-One, X-Two and X-Three have one, two and three bytes, which covers both
    // padding lengths and none. X-Plain is valid multi-byte text, so it needs no Base64 at all.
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
    // The same record goes in twice, so the two entries can differ only through the page that is
    // open at the time.
    writer.AddEntry(record);  // outside any page
    writer.BeginPage("download.0 #2");
    writer.AddEntry(record);
    writer.EndPage();
    EXPECT_EQ(writer.Close(), "");
    // The file is read only after this second call. Anything it appended after the root object
    // would make the parse fail, and doc would then not be an object.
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
    // The page's id is the writer's own choice; what counts is that the entry refers to the id its
    // page carries.
    EXPECT_STREQ(log["entries"][1]["pageref"].GetString(), log["pages"][0]["id"].GetString());
    const auto headers = log["entries"][1]["response"]["headers"].GetArray();
    ASSERT_EQ(headers.Size(), vecCases.size());
    for (std::size_t i = 0; i < vecCases.size(); ++i) {
        const CHeaderCase& c = vecCases[i];
        SCOPED_TRACE(c.strNameText + ": " + c.strValueText);
        const rapidjson::Value& header = headers[static_cast<rapidjson::SizeType>(i)];
        EXPECT_EQ(header["name"].GetString(), c.strNameText);
        EXPECT_EQ(header["value"].GetString(), c.strValueText);
        // HasMember comes first because rapidjson's operator[] asserts on a member that is absent.
        EXPECT_EQ(header.HasMember("_nameBase64") ? header["_nameBase64"].GetString() : "", c.strNameBase64);
        EXPECT_EQ(header.HasMember("_valueBase64") ? header["_valueBase64"].GetString() : "", c.strValueBase64);
    }
}

// Each input sits at the very end of a heap block of its own size, so that
// a read past the value is a fault that AddressSanitizer names.
TEST(HarTextTest, EachByteOfABadSequenceBecomesOneReplacementWithoutAReadPastTheValue)
{
    struct CCase {
        std::string strBytes;
        std::string strText;
        bool bValid;
    };
    const std::string strBad = "\xEF\xBF\xBD";
    // A byte that cannot continue a sequence is judged afresh: in C3 28 only C3 is replaced and
    // "(" stays. The literal "\x80" "a" is split because the hex escape would otherwise take in
    // the "a". The last row gives its length, since the constructor would stop at the NUL, which
    // is itself valid UTF-8.
    const std::vector<CCase> vecCases = {
        {"", "", true},
        {"plain", "plain", true},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
        {"ab\xF1", "ab" + strBad, false},  // a lead byte of four, and the value ends
        {"\xF1", strBad, false},
        {"x\xF0\x9F\x98", "x" + strBad + strBad + strBad, false},
        {"\xE5\xB0", strBad + strBad, false},
        {"\xC3", strBad, false},
        {"\xC3(", strBad + "(", false},
        {"\xC0\xAF", strBad + strBad, false},                            // overlong
        {"\xED\xA0\x80", strBad + strBad + strBad, false},               // a surrogate
        {"\xF4\x90\x80\x80", strBad + strBad + strBad + strBad, false},  // above U+10FFFF
        {"\x80"
         "a",
         strBad + "a", false},
        {std::string("a\0b", 3), std::string("a\0b", 3), true},
    };
    for (const CCase& c : vecCases) {
        SCOPED_TRACE(shdapp::Base64(c.strBytes));
        const std::unique_ptr<char[]> upBlock(new char[c.strBytes.size()]);
        std::copy(c.strBytes.begin(), c.strBytes.end(), upBlock.get());
        // Starts non-empty to show that the result replaces the old content instead of being
        // appended, even for the empty input.
        std::string strText = "left over";
        EXPECT_EQ(shdapp::ToValidUtf8(std::string_view(upBlock.get(), c.strBytes.size()), strText), c.bValid);
        EXPECT_EQ(strText, c.strText);
    }
}

TEST(HarWriterTest, TheQueryIsSplitAtEachAmpersandAndItsFirstEqualsSignAndKeptUndecoded)
{
    using CPairs = std::vector<std::pair<std::string, std::string>>;
    // In "a=1&&b=&c&d=x=y" the empty piece between the ampersands gives no pair, "b=" and "c" both
    // give an empty value, and "d" keeps "x=y". The fragment is cut off first, so a "?" after "#"
    // starts no query. An empty name is kept, as in "=v".
    const std::vector<std::pair<std::string, CPairs>> vecCases = {
        {"http://127.0.0.1:1/", {}},
        {"http://127.0.0.1:1/?", {}},
        {"http://127.0.0.1:1/?cmd=GetRoomUserList&roomtype=1", {{"cmd", "GetRoomUserList"}, {"roomtype", "1"}}},
        {"http://127.0.0.1:1/?a=1&&b=&c&d=x=y", {{"a", "1"}, {"b", ""}, {"c", ""}, {"d", "x=y"}}},
        {"http://127.0.0.1:1/?a=%41+b&%3D=1", {{"a", "%41+b"}, {"%3D", "1"}}},
        {"http://127.0.0.1:1/?a=1#frag&b=2", {{"a", "1"}}},
        {"http://127.0.0.1:1/#frag?b=2", {}},
        {"http://127.0.0.1:1/?=v&n\xFF=", {{"", "v"}, {"n\xEF\xBF\xBD", ""}}},
    };
    shdtest::CTempDir tmp("shd-har");
    const std::filesystem::path path = tmp.Path() / "q.har";
    shdapp::CHarWriter writer(path.string(), "9.9");
    std::string strError;
    ASSERT_TRUE(writer.Open(strError)) << strError;
    for (const auto& [strUrl, vecPairs] : vecCases) {
        port::HttpExchangeRecord record;
        record.strMethod = "Get";
        record.strUrl = strUrl;
        writer.AddEntry(record);
    }
    ASSERT_EQ(writer.Close(), "");

    rapidjson::Document doc;
    doc.Parse(shdtest::ReadWholeFile(path).c_str());
    ASSERT_TRUE(doc.IsObject()) << shdtest::ReadWholeFile(path);
    const auto entries = doc["log"]["entries"].GetArray();
    // A URL without a query still gets its entry, which keeps the indexes below in step with the
    // table.
    ASSERT_EQ(entries.Size(), vecCases.size());
    for (std::size_t i = 0; i < vecCases.size(); ++i) {
        SCOPED_TRACE(vecCases[i].first);
        CPairs vecSeen;
        // GetArray needs an array here, so queryString has to be present even when there are no
        // pairs.
        for (const auto& pair : entries[static_cast<rapidjson::SizeType>(i)]["request"]["queryString"].GetArray()) {
            vecSeen.emplace_back(pair["name"].GetString(), pair["value"].GetString());
        }
        EXPECT_EQ(vecSeen, vecCases[i].second);
    }
}

}  // namespace
