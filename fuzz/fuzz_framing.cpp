// The framing judge over any bytes of one connection, as the Windows watch
// feeds it: fed in pieces of a size taken from the input, then fed at once,
// the two must agree; and what it says must be what the header grammar says
// of the first answer, the head kept of it included.
//
// Input: one byte of settings, then the connection's bytes.
//   [0] the size of the pieces, one more than its value; bit 7 set: the
//       connection ends after the bytes (the peer closed it)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ConnectionFraming.h"
#include "FuzzCheck.h"
#include "HeaderBlockParser.h"
#include "port/wininet.h"

using port::detail::CConnectionFraming;
using port::detail::CHeaderBlockParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    const std::size_t piece = static_cast<std::size_t>(data[0] & 0x7F) + 1;
    const bool bEnded = (data[0] & 0x80) != 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    CConnectionFraming pieces;
    for (std::size_t pos = 0; pos < bytes.size(); pos += piece) {
        pieces.Received(bytes.data() + pos, std::min(piece, bytes.size() - pos));
    }
    CConnectionFraming whole;
    whole.Received(bytes.data(), bytes.size());
    if (bEnded) {
        pieces.Ended();
        whole.Ended();
    }
    FUZZ_CHECK(pieces.Error() == whole.Error());
    FUZZ_CHECK(pieces.Answers() == whole.Answers());
    FUZZ_CHECK(pieces.UnjudgedBytes() == whole.UnjudgedBytes());
    FUZZ_CHECK(pieces.LastAnswer() == whole.LastAnswer());
    FUZZ_CHECK(whole.UnjudgedBytes() <= bytes.size());
    FUZZ_CHECK(whole.Error() == 0 || whole.Error() == ERROR_HTTP_INVALID_SERVER_RESPONSE ||
               whole.Error() == ERROR_INTERNET_CONNECTION_ABORTED);
    FUZZ_CHECK(whole.Error() != ERROR_INTERNET_CONNECTION_ABORTED || bEnded);

    // The first answer is judged as the grammar alone judges it.
    CHeaderBlockParser first;
    const std::size_t taken = first.FeedBytes(bytes.data(), bytes.size());
    switch (first.GetState()) {
    case CHeaderBlockParser::State::kDone:
        FUZZ_CHECK(whole.Answers() >= 1);
        // The head a watcher keeps of a lone answer is the grammar's.
        if (whole.Answers() == 1) {
            FUZZ_CHECK(whole.LastAnswer().nStatus == first.Status() && whole.LastAnswer().strReason == first.Reason() &&
                       whole.LastAnswer().headers == first.Headers());
        }
        break;
    case CHeaderBlockParser::State::kReading:
        FUZZ_CHECK(taken == bytes.size() && whole.Answers() == 0);
        FUZZ_CHECK(whole.Error() == (bEnded && first.Started() ? ERROR_INTERNET_CONNECTION_ABORTED : 0));
        break;
    default:
        FUZZ_CHECK(whole.Answers() == 0 && whole.Error() == port::detail::HeaderBlockError(first.GetState()));
        break;
    }
    return 0;
}
