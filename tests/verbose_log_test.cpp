// The console trace of the exchanges (--verbose) and the judged exchange of a
// failure's text: server text that cannot forge a line or touch the
// terminal, the cap of each block, and a trace that ends when the run does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ExchangeRecorder.h"
#include "VerboseLog.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

port::HttpExchangeRecord AnsweredRecord()
{
    port::HttpExchangeRecord record;
    record.strMethod = "Get";
    record.strUrl = "http://127.0.0.1:8080/?cmd=GetRoomUserList";
    record.strRequestLine = "Get /?cmd=GetRoomUserList HTTP/1.1";
    record.vecRequestHeaders = {{"Host", "127.0.0.1:8080"}};
    record.nStatus = 200;
    record.strStatusLine = "HTTP/1.1 200 OK";
    record.strServerAddress = "127.0.0.1";
    record.nServerPort = 8080;
    return record;
}

TEST(VerboseLogTest, ServerTextPrintsItsControlCharactersAsEscapesOnItsOwnLine)
{
    struct CCase {
        std::string strValue;
        std::string strShown;
    };
    const std::vector<CCase> vecCases = {
        {"plain \xE5\xB0\x8F", "plain \xE5\xB0\x8F"},
        {"x\r\ntestcase OK", "x\\x0D\\x0Atestcase OK"},
        {"\x1B[2Jcleared", "\\x1B[2Jcleared"},
        {"\x1B]0;title\x07", "\\x1B]0;title\\x07"},
        {"c1 \xC2\x9B"
         "2J",
         "c1 \\x9B"
         "2J"},
        {"line\xE2\x80\xA8sep", "line\\u2028sep"},
        {"tab\tstays", "tab\tstays"},
    };
    for (const CCase& c : vecCases) {
        SCOPED_TRACE(c.strShown);
        port::HttpExchangeRecord record = AnsweredRecord();
        record.strStatusLine = "HTTP/1.1 500 " + c.strValue;
        record.vecResponseHeaders = {{"X-" + c.strValue, c.strValue}};
        const std::string strTrace = shdapp::FormatExchangeTrace(record);
        EXPECT_THAT(strTrace,
                    HasSubstr("\n< HTTP/1.1 500 " + c.strShown + "\n< X-" + c.strShown + ": " + c.strShown + "\n<\n"));
        // Every line is one of the trace's own.
        std::size_t nStart = 0;
        while (nStart < strTrace.size()) {
            const std::size_t nEnd = strTrace.find('\n', nStart);
            ASSERT_NE(nEnd, std::string::npos);
            const std::string strLine = strTrace.substr(nStart, nEnd - nStart);
            EXPECT_TRUE(strLine.rfind("* ", 0) == 0 || strLine.rfind("> ", 0) == 0 || strLine.rfind("< ", 0) == 0 ||
                        strLine == ">" || strLine == "<")
                << strLine;
            EXPECT_EQ(strLine.find_first_of("\r\x1B\x07"), std::string::npos) << strLine;
            nStart = nEnd + 1;
        }
    }

    // An exchange that never got an answer names where it went, escaped too.
    port::HttpExchangeRecord failed;
    failed.strMethod = "Get";
    failed.strUrl = "http://bad\x1B[2J.invalid/";
    failed.dwError = 12007;
    EXPECT_EQ(shdapp::FormatExchangeTrace(failed),
              "* Error 12007 ERROR_INTERNET_NAME_NOT_RESOLVED: Get http://bad\\x1B[2J.invalid/\n");
}

// The answer block is cut at the last line end that lies within the cap: a
// line end on the cap's last byte is kept, one just past it is not.
TEST(VerboseLogTest, AJudgedExchangesBlockKeepsAtMostItsCap)
{
    const std::size_t nCap = shdapp::kJudgedExchangeCapBytes;
    const std::string strStatusLine = "< HTTP/1.1 200 OK\n";
    const std::string strPrefix = "< X-A: ";
    struct CCase {
        std::size_t nLineEnd;  // the index of the first header line's end in the block
        std::size_t nKept;
    };
    const std::vector<CCase> vecCases = {
        {nCap - 2, nCap - 1},
        {nCap - 1, nCap},
        {nCap, strStatusLine.size()},
        {nCap + 1, strStatusLine.size()},
    };
    for (const CCase& c : vecCases) {
        SCOPED_TRACE(c.nLineEnd);
        port::HttpExchangeRecord record = AnsweredRecord();
        const std::size_t nValue = c.nLineEnd - strStatusLine.size() - strPrefix.size();
        record.vecResponseHeaders = {{"X-A", std::string(nValue, 'a')}, {"X-B", "b"}};
        const std::string strText = shdapp::FormatJudgedExchange(record, nCap);
        const std::string strBlockEnd = "\n< X-B: b\n<\n";
        const std::size_t nBlockBytes = c.nLineEnd + 1 + strBlockEnd.size() - 1;
        const std::string strNote = "[answer headers cut: " + std::to_string(nBlockBytes) + " bytes, the first " +
                                    std::to_string(c.nKept) + " shown, at most " + std::to_string(nCap) + "]\n";
        const std::size_t nNote = strText.find(strNote);
        ASSERT_NE(nNote, std::string::npos) << strText.substr(strText.find("[answer"));
        const std::size_t nBlock = strText.find(strStatusLine);
        ASSERT_NE(nBlock, std::string::npos);
        EXPECT_EQ(nNote - nBlock, c.nKept);
        EXPECT_THAT(strText, Not(HasSubstr("X-B")));
    }
}

// Writes to a pipe of the least size that this process reads as told.
class CPipeStream {
public:
    CPipeStream()
    {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::pipe(fds), 0);
        ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
        m_fdRead = fds[0];
        m_pWrite = ::fdopen(fds[1], "w");
        EXPECT_NE(m_pWrite, nullptr);
    }
    ~CPipeStream()
    {
        std::fclose(m_pWrite);
        ::close(m_fdRead);
    }
    CPipeStream(const CPipeStream&) = delete;
    CPipeStream& operator=(const CPipeStream&) = delete;

    std::FILE* Stream() const { return m_pWrite; }
    // Reads what is there, up to nMax bytes, waiting for the first.
    std::string Read(std::size_t nMax) const
    {
        std::string strData(nMax, '\0');
        const ssize_t nRead = ::read(m_fdRead, strData.data(), nMax);
        strData.resize(nRead > 0 ? static_cast<std::size_t>(nRead) : 0);
        return strData;
    }
    // Everything there now, without waiting.
    std::string ReadAvailable() const
    {
        const int nFlags = ::fcntl(m_fdRead, F_GETFL);
        ::fcntl(m_fdRead, F_SETFL, nFlags | O_NONBLOCK);
        std::string strAll;
        for (std::string strChunk = Read(65536); !strChunk.empty(); strChunk = Read(65536)) {
            strAll += strChunk;
        }
        ::fcntl(m_fdRead, F_SETFL, nFlags);
        return strAll;
    }

private:
    int m_fdRead = -1;
    std::FILE* m_pWrite = nullptr;
};

TEST(VerboseLogTest, AClosedTraceWritesNothingAndCloseWaitsForTheWriteUnderWay)
{
    CPipeStream pipe;
    shdapp::CVerboseLog log(pipe.Stream());
    port::HttpExchangeRecord record = AnsweredRecord();
    record.vecResponseHeaders = {{"X-Long", std::string(256 * 1024, 'a')}};
    const std::string strTrace = shdapp::FormatExchangeTrace(record);

    // The write fills the pipe and blocks until the test reads.
    std::thread writer([&] { log.Write(record); });
    std::string strRead = pipe.Read(1);
    ASSERT_EQ(strRead.size(), 1u);
    std::atomic<std::size_t> nReadWhenClosed{0};
    std::atomic<std::size_t> nRead{1};
    std::thread closer([&] {
        EXPECT_TRUE(log.Close(std::chrono::minutes(1)));
        nReadWhenClosed = nRead.load();
    });
    while (strRead.size() < strTrace.size()) {
        const std::string strChunk = pipe.Read(4096);
        ASSERT_FALSE(strChunk.empty());
        strRead += strChunk;
        nRead = strRead.size();
    }
    writer.join();
    closer.join();
    EXPECT_EQ(strRead, strTrace);
    // The write was whole before Close returned: all but what the pipe holds had been read.
    EXPECT_GE(nReadWhenClosed.load() + 2 * 4096, strTrace.size());

    log.Write(AnsweredRecord());
    EXPECT_EQ(pipe.ReadAvailable(), "");
    EXPECT_TRUE(log.Close(std::chrono::milliseconds(0)));
}

}  // namespace
