// The rules that judge an answer, on both systems: the header-block grammar
// fed by lines (as libcurl hands them over) and by received bytes in pieces
// of any size, its bounds, and its error codes; the framing judge over a
// whole connection; the UTF-8 decoder; the answer lines a trace is told.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../platform/src/shared/AnswerLines.h"
#include "../platform/src/shared/ConnectionFraming.h"
#include "../platform/src/shared/HeaderBlockParser.h"
#include "../platform/src/shared/HeaderLines.h"
#include "port/crt.h"
#include "port/http_exchange.h"
#include "port/wininet.h"

using port::detail::CHeaderBlockParser;
using port::detail::HeaderList;
using State = CHeaderBlockParser::State;
using namespace std::string_literals;

namespace {

// Feeds the bytes line by line, as libcurl does (the last line may lack its
// end), and stops once the block is settled.
CHeaderBlockParser ParseLines(const std::string& bytes)
{
    CHeaderBlockParser parser;
    std::size_t pos = 0;
    while (pos < bytes.size() && parser.GetState() == State::kReading) {
        std::size_t end = bytes.find('\n', pos);
        end = end == std::string::npos ? bytes.size() : end + 1;
        parser.Feed(bytes.data() + pos, end - pos);
        pos = end;
    }
    return parser;
}

// Feeds the bytes in pieces of the given size; taken is what the parser took.
CHeaderBlockParser ParsePieces(const std::string& bytes, std::size_t piece, std::size_t& taken)
{
    CHeaderBlockParser parser;
    taken = 0;
    for (std::size_t pos = 0; pos < bytes.size(); pos += piece) {
        const std::size_t length = std::min(piece, bytes.size() - pos);
        const std::size_t took = parser.FeedBytes(bytes.data() + pos, length);
        taken += took;
        if (took < length) {
            break;
        }
    }
    return parser;
}

struct BlockCase {
    const char* name;
    std::string bytes;
    State state;
    int status = 0;
    HeaderList headers = {};
};

}  // namespace

TEST(HeaderBlockGrammar, LinesAndPiecesOfAnySizeGiveOneVerdict)
{
    const BlockCase cases[] = {
        // Found by fuzz_headers: a NUL cut the value short once it was wide
        // text, so the stored value was not the header's.
        {"NulInAValue", "HTTP/1.1 200 OK\r\nResult-Num: 3\0 9\r\n\r\n"s, State::kInvalid},
        {"NulInTheStatusLine", "HTTP/1.1 200 \0K\r\n"s, State::kInvalid},
        // Found by fuzz_headers: "020" passed for a status code and ended the block.
        {"StatusBelow100", "HTTP/1. 020 0OK\nX: 1\n\n", State::kInvalid},
        {"StatusWithLetters", "HTTP/1.1 2x0 OK\r\n", State::kInvalid},
        {"NotHttp", "SSH-2.0-OpenSSH_9.2\r\n", State::kInvalid},
        {"BlankLineFirst", "\r\nHTTP/1.1 200 OK\r\n\r\n", State::kInvalid},
        {"Ordinary", "HTTP/1.1 404 Not Found\r\nResult-Num:  3 \r\n\r\n", State::kDone, 404, {{"Result-Num", "3"}}},
        {"BareLineEnds", "HTTP/1.0 200 OK\nA: 1\n\n", State::kDone, 200, {{"A", "1"}}},
        {"CrsBeforeTheLfAreTheLineEnd", "HTTP/1.0 200 OK\r\nA: 1\r\r\n\r\r\n", State::kDone, 200, {{"A", "1"}}},
        // Only SP and HTAB surround a value; other white space is its own.
        {"ValueSpacesAreSpAndHtab",
         "HTTP/1.1 200 OK\r\nA:\t x y \t\r\nB: \v2\f \r\nC:\r\n\r\n",
         State::kDone,
         200,
         {{"A", "x y"}, {"B", "\v2\f"}, {"C", ""}}},
        {"LineWithoutColonIsDropped", "HTTP/1.1 200 OK\r\nnoise\r\nA: 1\r\n\r\n", State::kDone, 200, {{"A", "1"}}},
        {"InterimAnswerIsDropped",
         "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nB: 2\r\n\r\n",
         State::kDone,
         200,
         {{"B", "2"}}},
        {"SwitchingProtocolsIsFinal", "HTTP/1.1 101 Switching\r\nU: x\r\n\r\n", State::kDone, 101, {{"U", "x"}}},
        {"FoldedValue",
         "HTTP/1.1 200 OK\r\nF: first\r\n  second \r\n\tthird\r\n \r\n\r\n",
         State::kDone,
         200,
         {{"F", "first second third"}}},
        {"EndsBeforeTheBlankLine", "HTTP/1.1 200 OK\r\nA: 1\r\nA", State::kReading, 200, {{"A", "1"}}},
        {"EndsInsideAnInterimAnswer", "HTTP/1.1 100 Continue\r\n", State::kReading, 100},
    };
    const std::string body = "BODY";
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CHeaderBlockParser byLines = ParseLines(c.bytes);
        EXPECT_EQ(byLines.GetState(), c.state);
        if (c.state != State::kInvalid) {
            EXPECT_EQ(byLines.Status(), c.status);
            EXPECT_EQ(byLines.Headers(), c.headers);
        }
        // What follows a whole block is the body: never taken, never judged.
        const std::string received = c.bytes + body;
        for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, received.size()}) {
            SCOPED_TRACE(piece);
            std::size_t taken = 0;
            const CHeaderBlockParser parser = ParsePieces(received, piece, taken);
            EXPECT_EQ(parser.GetState(), byLines.GetState());
            EXPECT_EQ(parser.Status(), byLines.Status());
            EXPECT_EQ(parser.Headers(), byLines.Headers());
            if (c.state == State::kDone) {
                EXPECT_EQ(taken, c.bytes.size());
            } else if (c.state == State::kReading) {
                EXPECT_EQ(taken, received.size());
            }
        }
    }
}

// A block of exactly `total` bytes whose longest line holds `line` bytes, its
// line end included: status line, filler lines, the blank line.
std::string BlockOf(std::size_t total, std::size_t line)
{
    std::string block = "HTTP/1.1 200 OK\r\n";
    std::size_t left = total - block.size() - 2;
    while (left > 0) {
        std::size_t length = std::min(left, line);
        if (left - length > 0 && left - length < 6) {
            length -= 6;  // room for a last line of its own
        }
        block += "X: " + std::string(length - 5, 'v') + "\r\n";
        left -= length;
    }
    return block + "\r\n";
}

TEST(HeaderBlockGrammar, BoundsAreExactWhateverThePieces)
{
    constexpr std::size_t kBlock = CHeaderBlockParser::kMaxBytes;
    constexpr std::size_t kLine = CHeaderBlockParser::kMaxLineBytes;
    struct BoundCase {
        const char* name;
        std::string bytes;
        State state;
    };
    const BoundCase cases[] = {
        {"BlockAtTheBound", BlockOf(kBlock, kLine), State::kDone},
        {"BlockOneByteOver", BlockOf(kBlock + 1, kLine), State::kTooLarge},
        // One more CR: libcurl reads "\r\r\n" as the blank line too.
        {"BlankLineOneByteOver", BlockOf(kBlock, kLine).insert(kBlock - 2, "\r"), State::kTooLarge},
        {"LineAtTheBound", BlockOf(kLine + 100, kLine), State::kDone},
        {"LineOneByteOver", BlockOf(kLine + 101, kLine + 1), State::kLineTooLong},
        // A status line of 200 KB, and one header line of 200 KB.
        {"LongStatusLine", "HTTP/1.1 200 " + std::string(200000, 'k') + "\r\n\r\n", State::kLineTooLong},
        {"OneHeaderLineOf200KB", "HTTP/1.1 200 OK\r\nX: " + std::string(200000, 'v') + "\r\n\r\n", State::kLineTooLong},
    };
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseLines(c.bytes).GetState(), c.state);
        for (const std::size_t piece : {std::size_t{1000}, std::size_t{65536}, c.bytes.size()}) {
            SCOPED_TRACE(piece);
            std::size_t taken = 0;
            EXPECT_EQ(ParsePieces(c.bytes, piece, taken).GetState(), c.state);
        }
    }
}

TEST(HeaderBlockGrammar, ALineOverItsBoundIsRefusedBeforeItsEndComes)
{
    // A server that trickles one endless line is refused once the bound is
    // passed, not when (if ever) the line ends.
    CHeaderBlockParser parser;
    const std::string status = "HTTP/1.1 200 OK\r\n";
    ASSERT_EQ(parser.FeedBytes(status.data(), status.size()), status.size());
    const std::string piece(4096, 'v');
    std::size_t held = 0;
    while (parser.GetState() == State::kReading && held <= CHeaderBlockParser::kMaxLineBytes) {
        held += parser.FeedBytes(piece.data(), piece.size());
    }
    EXPECT_EQ(parser.GetState(), State::kLineTooLong);
    EXPECT_EQ(held, CHeaderBlockParser::kMaxLineBytes);
}

TEST(HeaderBlockGrammar, ASettledBlockTakesNothingMore)
{
    const std::string block = "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n";
    for (const std::string& more : {"B: 2\r\n"s, "HTTP/1.1 500 No\r\n\r\n"s}) {
        CHeaderBlockParser parser;
        ASSERT_EQ(parser.FeedBytes(block.data(), block.size()), block.size());
        EXPECT_EQ(parser.FeedBytes(more.data(), more.size()), 0u);
        EXPECT_EQ(parser.Feed(more.data(), more.size()), State::kDone);
        EXPECT_EQ(parser.Status(), 200);
        EXPECT_EQ(parser.Reason(), "OK");
        EXPECT_EQ(parser.Headers(), (HeaderList{{"A", "1"}}));
    }
}

TEST(HeaderBlockGrammar, EachStateHasTheLayersErrorCode)
{
    EXPECT_EQ(port::detail::HeaderBlockError(State::kDone), 0u);
    EXPECT_EQ(port::detail::HeaderBlockError(State::kInvalid), DWORD{ERROR_HTTP_INVALID_SERVER_RESPONSE});
    EXPECT_EQ(port::detail::HeaderBlockError(State::kTooLarge), DWORD{ERROR_HTTP_INVALID_SERVER_RESPONSE});
    EXPECT_EQ(port::detail::HeaderBlockError(State::kLineTooLong), DWORD{ERROR_HTTP_INVALID_SERVER_RESPONSE});
    // Bytes that ended before the block did brought no answer.
    EXPECT_EQ(port::detail::HeaderBlockError(State::kReading), DWORD{ERROR_INTERNET_CONNECTION_ABORTED});
}

// The one UTF-8 decoder, which both systems' header values and console text
// go through: each maximal subpart of a broken sequence becomes one U+FFFD,
// as Unicode recommends, and the byte that broke a sequence starts afresh.
TEST(Utf8Decoder, ReplacesEachMaximalSubpartOnce)
{
    const struct {
        const char* name;
        std::string bytes;
        std::wstring text;
    } cases[] = {
        // The example Unicode itself gives of the maximal-subpart practice:
        // each broken sequence is one U+FFFD, each stray byte one more.
        {"UnicodesExample", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         L"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
        {"WellFormed", "\x41\xC3\xA9\xE5\xB0\x8F\xF0\x9F\x98\x80", L"A\u00E9\u5C0F\U0001F600"},
        {"StrayContinuations", "\x80\xBF", L"\uFFFD\uFFFD"},
        {"NeverALead", "\xC0\xAF\xC1\xBF\xF5\x80\xFF", L"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"OverlongThreeBytes", "\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},
        {"OverlongFourBytes", "\xF0\x8F\xBF\xBF", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"EncodedSurrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
        {"PastU10FFFF", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"FiveByteForm", "\xF8\x88\x80\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"CutFourByteSequence", "\xF0\x9F\x98", L"\uFFFD"},
        {"CutSequenceBeforeText", "\xE5\xB0z", L"\uFFFDz"},
        {"CutSequenceBeforeAnother", "\xE5\xB0\xE5\xB0\x8F", L"\uFFFD\u5C0F"},
        {"LastScalarValues", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", L"\uD7FF\uE000\U0010FFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(crt::FromUtf8(c.bytes), c.text);
        // Text that decoded cleanly is the same bytes again.
        if (c.text.find(L'\uFFFD') == std::wstring::npos) {
            EXPECT_EQ(crt::ToUtf8(c.text), c.bytes);
        }
    }
}

// A record's fields are read by the grammar's own field rules.
TEST(HeaderBlockGrammar, RecordedFieldsFollowTheSameRules)
{
    const std::vector<std::string> lines = port::detail::SplitHeaderBlock(
        "HTTP/1.1 200 OK\r\nA:\t x \r\n folded \r\nbare\r\nB :2\r\r\n\r\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"HTTP/1.1 200 OK", "A:\t x ", " folded ", "bare", "B :2"}));
    EXPECT_EQ(port::detail::SplitHeaderFields(lines, 1), (HeaderList{{"A", "x folded"}, {"bare", ""}, {"B", "2"}}));
}

namespace {

const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string k302 = "HTTP/1.1 302 Found\r\nLocation: /next\r\n";

struct ConnectionCase {
    const char* name;
    std::string bytes;
    bool bEnded;             // the connection ended after the bytes
    DWORD dwError;           // the judge's verdict
    std::size_t nAnswers;    // final answers read whole
    bool bUnjudged = false;  // bytes were left that no rule could judge
};

}  // namespace

TEST(ConnectionFraming, StepsFromAnswerToAnswerOnOneConnection)
{
    const ConnectionCase cases[] = {
        {"OneWholeAnswer", kOk + "\r\n", true, 0, 1},
        {"ClosedBeforeAnyByte", "", true, 0, 0},
        {"CutInsideTheHeaderBlock", kOk + "A: 1\r\n", true, ERROR_INTERNET_CONNECTION_ABORTED, 0},
        {"OpenInsideTheHeaderBlock", kOk + "A: 1\r\n", false, 0, 0},
        {"NotHttp", "SSH-2.0-OpenSSH_9.2\r\nmore", true, ERROR_HTTP_INVALID_SERVER_RESPONSE, 0, true},
        {"BlockOverTheBound", kOk + std::string(CHeaderBlockParser::kMaxBytes, 'x'), false,
         ERROR_HTTP_INVALID_SERVER_RESPONSE, 0, true},
        {"LineOverTheBound", kOk + "X: " + std::string(CHeaderBlockParser::kMaxLineBytes, 'x'), false,
         ERROR_HTTP_INVALID_SERVER_RESPONSE, 0, true},
        // Kept alive: a redirect with a stated length, then the answer it led to.
        {"LengthThenWholeAnswer", k302 + "Content-Length: 5\r\n\r\nmovedHTTP/1.1 200 OK\r\n\r\n", true, 0, 2},
        {"LengthThenCutAnswer", k302 + "Content-Length: 5\r\n\r\nmoved" + kOk + "A: 1\r\n", true,
         ERROR_INTERNET_CONNECTION_ABORTED, 1},
        {"ZeroLengthThenCutAnswer", k302 + "Content-Length: 0\r\n\r\n" + kOk, true, ERROR_INTERNET_CONNECTION_ABORTED,
         1},
        {"EqualLengthsAreOne", k302 + "Content-Length: 2, 2\r\nContent-Length: 2\r\n\r\nxx" + kOk, true,
         ERROR_INTERNET_CONNECTION_ABORTED, 1},
        {"DisagreeingLengthsFrameNothing", k302 + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nxx" + kOk, true, 0, 1,
         true},
        {"LengthThatIsNoNumber", k302 + "Content-Length: -1\r\n\r\n" + kOk, true, 0, 1, true},
        // Chunks, extensions, trailers, bare line ends, then the next answer.
        {"ChunkedThenCutAnswer",
         k302 + "Transfer-Encoding: chunked\r\n\r\n5\r\nmoved\r\na;ext=1\r\n0123456789\r\n0\r\n\r\n" + kOk, true,
         ERROR_INTERNET_CONNECTION_ABORTED, 1},
        {"ChunkedWithTrailerThenWhole",
         k302 + "Transfer-Encoding: gzip, Chunked\r\nContent-Length: 99\r\n\r\n3\nabc\n0\nT: 1\n\n" + kOk + "\r\n",
         true, 0, 2},
        {"MalformedChunkFramesNothing", k302 + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + kOk, true, 0, 1, true},
        {"ChunkDataRunsOver", k302 + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n" + kOk, true, 0, 1, true},
        // A coding that does not end in chunked, and no framing at all: to the close.
        {"CodedToTheClose", kOk + "Transfer-Encoding: gzip\r\n\r\n" + kOk, true, 0, 1, true},
        {"BodyToTheClose", kOk + "\r\nHTTP/1.1 200 OK\r\nA", true, 0, 1, true},
        // A cut body is no failure: the Linux hop never reads one.
        {"CutBody", k302 + "Content-Length: 50\r\n\r\nmoved", true, 0, 1},
        {"NoBodyFor204And304", "HTTP/1.1 204 No\r\nContent-Length: 9\r\n\r\nHTTP/1.1 304 No\r\n\r\n" + kOk, true,
         ERROR_INTERNET_CONNECTION_ABORTED, 2},
        {"InterimAnswersAreNoAnswers", "HTTP/1.1 100 Continue\r\n\r\n" + kOk + "\r\n", true, 0, 1},
        {"SwitchedProtocols", "HTTP/1.1 101 Switching\r\n\r\n" + kOk, true, 0, 1, true},
    };
    for (const ConnectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000}, c.bytes.size() + 1}) {
            SCOPED_TRACE(piece);
            port::detail::CConnectionFraming framing;
            for (std::size_t pos = 0; pos < c.bytes.size(); pos += piece) {
                framing.Received(c.bytes.data() + pos, std::min(piece, c.bytes.size() - pos));
            }
            if (c.bEnded) {
                framing.Ended();
            }
            EXPECT_EQ(framing.Error(), c.dwError);
            EXPECT_EQ(framing.Answers(), c.nAnswers);
            EXPECT_EQ(framing.UnjudgedBytes() != 0, c.bUnjudged);
        }
    }
}

// What a watcher keeps of a connection's answers is the last final one's
// head, as the grammar took it, whatever the pieces: interim answers and
// earlier answers leave nothing of theirs in it.
TEST(ConnectionFraming, KeepsTheLastFinalAnswerAsTheGrammarTookIt)
{
    const std::string bytes = "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" + k302 +
                              "Content-Length: 5\r\nX-Hop: 1\r\n\r\nmoved"
                              "HTTP/1.1 200  Fine \r\nX-Folded: first\r\n \t second\r\nX-Tabs:\t v \t\r\n\r\n";
    const port::detail::FinalAnswerHead expected{200, "Fine",
                                                 HeaderList{{"X-Folded", "first second"}, {"X-Tabs", "v"}}};
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, bytes.size()}) {
        SCOPED_TRACE(piece);
        port::detail::CConnectionFraming framing;
        for (std::size_t pos = 0; pos < bytes.size(); pos += piece) {
            framing.Received(bytes.data() + pos, std::min(piece, bytes.size() - pos));
        }
        ASSERT_EQ(framing.Answers(), 2u);
        EXPECT_EQ(framing.LastAnswer(), expected);
        EXPECT_EQ(framing.TakeLastAnswer(), expected);
        EXPECT_EQ(framing.LastAnswer(), port::detail::FinalAnswerHead());
    }
}

// The answer lines that a trace shows as they arrive: whole lines whatever
// the pieces, the line end cut, one over the grammar's bound cut there and
// said to be, and a line the hop ended inside told at its end.
TEST(AnswerLinesTest, TellsEachLineAsItCompletes)
{
    struct Told {
        std::string strText;
        bool bCut;
        bool operator==(const Told&) const = default;
    };
    std::vector<Told> vecTold;
    // The observer points at vecTold: it goes with the test however it ends.
    struct CObserverReset {
        ~CObserverReset() { port::SetHttpProgressObserver(nullptr); }
    } const observerReset;
    port::SetHttpProgressObserver([&](const port::HttpProgressEvent& event) {
        EXPECT_EQ(event.eKind, port::EHttpProgress::kAnswerLine);
        EXPECT_EQ(event.svUrl, "http://h:80/");
        vecTold.push_back({std::string(event.svText), event.bCut});
    });
    const std::size_t nMax = CHeaderBlockParser::kMaxLineBytes;
    const std::string strLong(nMax + 10, 'l');
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Told> told;
    };
    const std::vector<Case> cases = {
        {"Block", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n", {{"HTTP/1.1 200 OK", false}, {"X-A: 1", false}, {"", false}}},
        {"BareLineEnds", "HTTP/1.1 200 OK\nX-A: 1\n", {{"HTTP/1.1 200 OK", false}, {"X-A: 1", false}}},
        {"EndedInsideALine", "HTTP/1.1 200 OK\r\nX-Tri", {{"HTTP/1.1 200 OK", false}, {"X-Tri", true}}},
        {"OverTheBound", strLong + "\r\nX-B: 2\r\n", {{strLong.substr(0, nMax), true}, {"X-B: 2", false}}},
        {"AtTheBound", strLong.substr(0, nMax) + "\n", {{strLong.substr(0, nMax), false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.bytes.size()}) {
            SCOPED_TRACE(piece);
            vecTold.clear();
            {
                port::detail::CAnswerLines lines("Get", "http://h:80/");
                ASSERT_TRUE(lines.Active());
                for (std::size_t pos = 0; pos < c.bytes.size(); pos += piece) {
                    lines.Feed(c.bytes.data() + pos, std::min(piece, c.bytes.size() - pos));
                }
            }
            EXPECT_TRUE(vecTold == c.told) << vecTold.size() << " lines told";
        }
    }
    port::SetHttpProgressObserver(nullptr);
    vecTold.clear();
    {
        port::detail::CAnswerLines lines("Get", "http://h:80/");
        EXPECT_FALSE(lines.Active());
        lines.Feed("HTTP/1.1 200 OK\r\n", 17);
    }
    EXPECT_TRUE(vecTold.empty());
}

// The header-block bytes that the framing judge hands on for the trace: the
// blocks of every answer, interim ones included, and never a body.
TEST(AnswerLinesTest, TheFramingHandsOnTheHeaderBlocksAlone)
{
    const std::string strInterim = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string strFirst = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    const std::string strSecond = "HTTP/1.1 404 No\r\nContent-Length: 0\r\n\r\n";
    const std::string strBytes = strInterim + strFirst + "body!" + strSecond;
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, strBytes.size()}) {
        SCOPED_TRACE(piece);
        port::detail::CConnectionFraming framing;
        std::string strHeaders;
        for (std::size_t pos = 0; pos < strBytes.size(); pos += piece) {
            framing.Received(strBytes.data() + pos, std::min(piece, strBytes.size() - pos), &strHeaders);
        }
        EXPECT_EQ(strHeaders, strInterim + strFirst + strSecond);
    }
}
