// The console trace of the exchanges (--verbose) and the judged exchange of a
// failure's text: server text that cannot forge a line or touch the
// terminal, each line's test case, the cap of each block, and a trace that
// ends when the run does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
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

port::HttpProgressEvent Event(port::EHttpProgress eKind, std::string_view svText = {})
{
    port::HttpProgressEvent event;
    event.eKind = eKind;
    event.svMethod = "Get";
    event.svUrl = "http://127.0.0.1:8080/?cmd=GetRoomUserList";
    event.svText = svText;
    return event;
}

const std::string kLabel = "[roomlist.0] ";

// Every line is one of the trace's own, under the label.
void ExpectOwnLines(const std::string& strTrace)
{
    std::size_t nStart = 0;
    while (nStart < strTrace.size()) {
        const std::size_t nEnd = strTrace.find('\n', nStart);
        ASSERT_NE(nEnd, std::string::npos);
        const std::string strLine = strTrace.substr(nStart, nEnd - nStart);
        ASSERT_EQ(strLine.rfind(kLabel, 0), 0u) << strLine;
        const std::string strRest = strLine.substr(kLabel.size());
        EXPECT_TRUE(strRest.rfind("* ", 0) == 0 || strRest.rfind("> ", 0) == 0 || strRest.rfind("< ", 0) == 0 ||
                    strRest == ">" || strRest == "<")
            << strLine;
        EXPECT_EQ(strLine.find_first_of("\r\x1B\x07"), std::string::npos) << strLine;
        nStart = nEnd + 1;
    }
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
        const std::string strLine = "X-" + c.strValue + ": " + c.strValue;
        const std::string strTrace = shdapp::FormatProgress(kLabel, Event(port::EHttpProgress::kAnswerLine, strLine));
        EXPECT_EQ(strTrace, kLabel + "< X-" + c.strShown + ": " + c.strShown + "\n");
        ExpectOwnLines(strTrace);
        port::HttpProgressEvent cut = Event(port::EHttpProgress::kAnswerLine, strLine);
        cut.bCut = true;
        ExpectOwnLines(shdapp::FormatProgress(kLabel, cut));
        port::HttpProgressEvent connected = Event(port::EHttpProgress::kConnected);
        connected.svAddress = c.strValue;
        ExpectOwnLines(shdapp::FormatProgress(kLabel, connected));
    }

    // The request as sent, its blank line kept; the blank line of an answer.
    EXPECT_EQ(shdapp::FormatProgress(kLabel, Event(port::EHttpProgress::kRequestSent,
                                                   "Get /x HTTP/1.1\r\nHost: h\x1B\r\n\r\n")),
              kLabel + "> Get /x HTTP/1.1\n" + kLabel + "> Host: h\\x1B\n" + kLabel + ">\n");
    EXPECT_EQ(shdapp::FormatProgress(kLabel, Event(port::EHttpProgress::kAnswerLine)), kLabel + "<\n");

    // An exchange that sent nothing names where it went, escaped too; one
    // that sent its request and one that ended well say no more.
    port::HttpProgressEvent failed = Event(port::EHttpProgress::kEnd);
    failed.svUrl = "http://bad\x1B[2J.invalid/";
    failed.dwError = 12007;
    EXPECT_EQ(shdapp::FormatProgress(kLabel, failed),
              kLabel + "* Error 12007 ERROR_INTERNET_NAME_NOT_RESOLVED: Get http://bad\\x1B[2J.invalid/\n");
    failed.bRequestSent = true;
    failed.dwError = 12002;
    EXPECT_EQ(shdapp::FormatProgress(kLabel, failed), kLabel + "* Error 12002 ERROR_INTERNET_TIMEOUT\n");
    EXPECT_EQ(shdapp::FormatProgress(kLabel, Event(port::EHttpProgress::kEnd)), "");
}

// Reads back what a log wrote to a scratch stream.
std::string ReadBack(std::FILE* pStream)
{
    std::fflush(pStream);
    std::rewind(pStream);
    std::string strAll;
    char buffer[4096];
    for (std::size_t n = std::fread(buffer, 1, sizeof buffer, pStream); n > 0;
         n = std::fread(buffer, 1, sizeof buffer, pStream)) {
        strAll.append(buffer, n);
    }
    return strAll;
}

// An exchange keeps the test case it began in to its end, though the next
// one has begun meanwhile; what begins after that, on the same task of the
// same owner too, belongs to the test case then running.
TEST(VerboseLogTest, EachExchangesLinesCarryTheTestCaseItBeganIn)
{
    std::FILE* pStream = std::tmpfile();
    ASSERT_NE(pStream, nullptr);
    {
        shdapp::CVerboseLog log(pStream);
        int nOwner = 0;
        const port::HttpExchangeTag tagA{&nOwner, 1};
        const port::HttpExchangeTag tagB{&nOwner, 2};
        auto write = [&](port::HttpExchangeTag tag, port::EHttpProgress eKind, std::string_view svText) {
            port::HttpProgressEvent event = Event(eKind, svText);
            event.tag = tag;
            event.bRequestSent = true;
            event.dwError = eKind == port::EHttpProgress::kEnd ? 12002 : 0;
            log.Write(event);
        };
        log.BeginTestCase("download.0");
        write(tagA, port::EHttpProgress::kAnswerLine, "HTTP/1.1 200 OK");
        log.BeginTestCase("roomlist.0 #2");
        write(tagB, port::EHttpProgress::kAnswerLine, "B");
        write(tagA, port::EHttpProgress::kAnswerLine, "A");
        write(tagA, port::EHttpProgress::kEnd, "");
        write(tagA, port::EHttpProgress::kAnswerLine, "again");
        EXPECT_TRUE(log.Close(std::chrono::milliseconds(0)));
    }
    EXPECT_EQ(ReadBack(pStream),
              "[download.0] < HTTP/1.1 200 OK\n"
              "[roomlist.0 #2] < B\n"
              "[download.0] < A\n"
              "[download.0] * Error 12002 ERROR_INTERNET_TIMEOUT\n"
              "[roomlist.0 #2] < again\n");
    std::fclose(pStream);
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
    const std::string strLong = "X-Long: " + std::string(256 * 1024, 'a');
    const port::HttpProgressEvent line = Event(port::EHttpProgress::kAnswerLine, strLong);
    const std::string strTrace = shdapp::FormatProgress("", line);

    // The write fills the pipe and blocks until the test reads.
    std::thread writer([&] { log.Write(line); });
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

    log.Write(Event(port::EHttpProgress::kAnswerLine, "HTTP/1.1 200 OK"));
    EXPECT_EQ(pipe.ReadAvailable(), "");
    EXPECT_TRUE(log.Close(std::chrono::milliseconds(0)));
}

}  // namespace
