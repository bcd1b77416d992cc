// The judge of a whole connection's received bytes: where each answer's
// header block and body begin and end; not part of the layer's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "HeaderBlockParser.h"
#include "port/types.h"

namespace port::detail {

// What the grammar took of a final answer's header block: its status, its
// reason phrase and its fields, as the block's bytes gave them.
struct FinalAnswerHead {
    int nStatus = 0;
    std::string strReason;
    HeaderList headers;

    bool operator==(const FinalAnswerHead&) const = default;
};

// How a body ends, as its header block says.
struct BodyFraming {
    enum class EKind { kNone, kLength, kChunked, kToClose } eKind = EKind::kNone;
    std::uint64_t ullLength = 0;
};

// Takes every byte received on one connection, in order and in pieces of any
// size, and steps from answer to answer the way a client on a kept-alive
// connection must: each header block by the grammar, then its body by its
// framing (none for 1xx, 204 and 304; chunks; a stated length; or the rest of
// the connection). It says whether a header block broke a rule of the
// grammar, or the connection ended inside one: what the Linux hop, which
// reads each header block by the same grammar, fails a request with.
//
// A body is not judged: the Linux hop never reads one, so a body that is cut
// or malformed fails no request there. Where a body's end cannot be told (a
// malformed chunk, a length that is no number), or an answer switches
// protocols, the bytes after it are no longer framed: they are counted as
// unjudged and change nothing.
class CConnectionFraming {
public:
    // Takes received bytes; what is past the end of framing is counted.
    // pHeaderBytes, if given, gets the bytes of header blocks among them, as
    // the grammar took them, for a trace of the answer lines.
    void Received(const char* data, std::size_t length, std::string* pHeaderBytes = nullptr);
    // The connection has ended (the peer closed it or reset it).
    void Ended();
    // Bytes were received that the judge did not see: from here on nothing
    // is framed, and what was found so far stands.
    void Missed() { m_phase = EPhase::kUnframed; }

    // 0 while nothing broke; 12152 once a header block broke a rule of the
    // grammar; 12030 once the connection ended inside a header block that had
    // begun. Settled by the first: what follows is unjudged.
    DWORD Error() const { return m_dwError; }
    // Final answers whose header block was read whole (interim ones not counted).
    std::size_t Answers() const { return m_nAnswers; }
    // The last final answer whose header block was read whole, as the grammar
    // took it; empty (status 0) before the first, and once taken. A watcher
    // takes it after each receive that completed an answer, so that a
    // connection holds at most one block's fields between receives.
    const FinalAnswerHead& LastAnswer() const { return m_lastAnswer; }
    FinalAnswerHead TakeLastAnswer() { return std::exchange(m_lastAnswer, FinalAnswerHead()); }
    // Bytes taken that no rule could judge (see above).
    std::uint64_t UnjudgedBytes() const { return m_ullUnjudged; }

    // A chunk-size line or trailer line longer than this is taken for no
    // framing at all.
    static constexpr std::size_t kMaxChunkLineBytes = CHeaderBlockParser::kMaxLineBytes;

private:
    enum class EPhase {
        kHeaderBlock,  // in an answer's header block (or before its first byte)
        kLength,       // in a body of a stated length
        kChunkSize,    // in a chunk-size line
        kChunkData,    // in a chunk's data
        kChunkEnd,     // in the line end after a chunk's data
        kTrailer,      // in the trailer lines after the last chunk
        kUnframed,     // past any framing: to the close, or unknown
    };

    // Whether the bytes so far end inside a header block that has begun.
    bool InsideHeaderBlock() const { return m_phase == EPhase::kHeaderBlock && m_block.Started(); }
    // Each takes what it can of the bytes and returns how many it took.
    std::size_t TakeHeaderBytes(const char* data, std::size_t length);
    std::size_t TakeLineBytes(const char* data, std::size_t length);
    void BeginBody(const std::optional<BodyFraming>& framing);
    void EndLine();
    void NextAnswer();

    EPhase m_phase = EPhase::kHeaderBlock;
    CHeaderBlockParser m_block;
    FinalAnswerHead m_lastAnswer;
    DWORD m_dwError = 0;
    std::size_t m_nAnswers = 0;
    std::uint64_t m_ullUnjudged = 0;
    std::uint64_t m_ullLeft = 0;  // of a stated length or of a chunk's data
    std::string m_strLine;        // a chunk-size or trailer line read so far, its line end cut
    bool m_bLineCut = false;      // the line outgrew kMaxChunkLineBytes
};

}  // namespace port::detail
