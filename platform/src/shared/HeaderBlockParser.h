// The grammar of one answer's header block, the one both systems judge an
// answer by; not part of the layer's interface.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "port/types.h"

namespace port::detail {

// An answer's fields in the order received: name, value.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a request header line of the caller's is trimmed of: blanks, and a
// stray line end.
constexpr std::string_view kLineSpaces = " \t\r\n";
// What surrounds a field value and is not part of it (SP and HTAB), on both
// systems alike.
constexpr std::string_view kValueSpaces = " \t";

// The header block of one answer, status line of every answer first, interim
// answers included, up to the final answer's blank line. It needs no socket:
// any transport hands it what it received, and the fuzz targets drive the
// very rules that the exchange applies.
//
// A line ends at LF; the CRs before it belong to the line end, so CR LF and a
// bare LF both end a line. A line that starts with SP or HTAB continues the
// value before it. Whatever the pieces the bytes come in, the state and the
// fields are those of the same bytes fed at once: every rule is settled by the
// first byte that breaks it.
class CHeaderBlockParser {
public:
    enum class State {
        kReading,      // more bytes wanted
        kDone,         // the final answer's blank line has been read
        kInvalid,      // bytes that are not HTTP, or a NUL
        kTooLarge,     // the block outgrew kMaxBytes
        kLineTooLong,  // one line outgrew kMaxLineBytes
    };

    // One answer's header block may hold any number of lines within this many
    // bytes (status lines of interim answers and line ends included); a server
    // that sends more is not a server this layer can trust, and memory stays
    // bounded.
    static constexpr std::size_t kMaxBytes = std::size_t{256} * 1024;
    // One line, its line end included, within the block's bound: what libcurl
    // has always held a header line to (it refuses a line of 100 KiB).
    static constexpr std::size_t kMaxLineBytes = std::size_t{100} * 1024 - 1;
    // Headers an answer usually has, a room list's among them.
    static constexpr std::size_t kUsualHeaders = 16;

    // Takes one whole line (as libcurl hands lines to its header callback),
    // with its line end; the last line read may lack it. Returns the state
    // after it. Once the state is other than kReading the block is settled
    // and further lines change nothing.
    State Feed(const char* data, std::size_t length);

    // Takes received bytes in pieces of any size. Returns how many it took:
    // all of them while the final answer's header block is still being read,
    // else up to and including the blank line that ends it (what follows is
    // the body, not the parser's). A refused block takes the bytes up to the
    // one that broke a rule.
    std::size_t FeedBytes(const char* data, std::size_t length);

    State GetState() const { return m_state; }
    // Whether any byte of a block has been taken: a connection that ends
    // before that brought no answer at all.
    bool Started() const { return m_cbBytes != 0 || !m_strPending.empty(); }
    int Status() const { return m_nStatus; }
    // The reason phrase of the last status line read, as received ("Not Found").
    const std::string& Reason() const { return m_strReason; }
    const HeaderList& Headers() const { return m_vecHeaders; }
    HeaderList TakeHeaders() { return std::move(m_vecHeaders); }

private:
    // Where, within the next length bytes of the line begun with cbLine bytes
    // already held, a byte first breaks a rule, and which state it makes;
    // length when none does.
    std::size_t FirstBreak(const char* data, std::size_t length, std::size_t cbLine, State& broken) const;
    // A whole line, its line end cut.
    State TakeLine(std::string_view line);

    State m_state = State::kReading;
    std::size_t m_cbBytes = 0;  // of whole lines taken
    bool m_bInBlock = false;    // a status line has been read, its blank line not yet
    int m_nStatus = 0;
    std::string m_strReason;
    HeaderList m_vecHeaders;
    std::string m_strPending;  // the start of a line whose end has not come yet
};

// A line without its line end: LF, and every CR before it. A lone "\r\r\n"
// is a blank line, as libcurl also reads it.
std::string_view CutLineEnd(std::string_view line);

// A field line of a header block, its line end cut, added to fields. A line
// that starts with SP or HTAB continues the value before it; "name: value"
// adds a field whose value has lost its surrounding SP and HTAB. A line
// without a colon is no field: it is dropped, or kept as a name with an empty
// value where bKeepBare says so (a record shows what was sent).
void AddFieldLine(std::string_view line, HeaderList& fields, bool bKeepBare);

// The layer's error code for a block in this state once its bytes have ended
// (the connection closed, or the caller stopped reading): 0 for a whole
// block, 12152 for one that broke a rule, 12030 for one left unfinished.
DWORD HeaderBlockError(CHeaderBlockParser::State state);

}  // namespace port::detail
