// An HTTP Archive read for replay: what each recorded exchange asked and
// what came back, in the order the requests were made. Reads the harness's
// own archives (with their byte-exact "_nameBase64"/"_valueBase64" fields and
// "_error" for an exchange without an answer) and HAR 1.2 files of other
// programs, such as a browser saves.
//
// The reader takes any bytes: a file that is not such an archive is refused
// with where and why, within a bounded size and nesting depth, so that no
// input makes it crash, hang or take memory without end. A UTF-8 byte-order
// mark before the text is skipped, as HAR 1.2 asks of readers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shdreplay {

// Larger files are refused unread: a harness run records about 2 KB an
// exchange, so this holds some 30,000 of them, and the parsed document stays
// within a few times this in memory.
constexpr std::size_t kMaxArchiveBytes = 64 * 1024 * 1024;
// An archive nests six deep where it is deepest (log, entries, entry,
// response, headers, header); browsers' extra fields add a few more levels.
constexpr unsigned kMaxArchiveDepth = 32;

struct RecordedEntry {
    std::size_t nIndex = 0;  // position in log.entries
    std::string strMethod;
    std::string strTarget;      // path and query, as a request line carries them
    std::string strOrigin;      // "host:port" the request went to, host in lower case; "" when the URL names none
    std::string strStarted;     // startedDateTime as recorded
    bool bStartedRead = false;  // strStarted is an ISO 8601 date and time with its offset
    int nStatus = 0;            // 0: no answer came
    std::string strStatusText;
    std::string strHttpVersion;                                   // of the answer, as recorded
    std::vector<std::pair<std::string, std::string>> vecHeaders;  // bytes, in recorded order
    std::optional<std::string> optBody;                           // the body's bytes, when the archive holds them
    double dWaitMs = 0;                                           // timings.wait; 0 when absent or not applicable
    double dTimeMs = 0;                                           // the entry's whole time
    std::string strError;                                         // "_error".name, when the exchange got no answer
    // What came of an answer the client refused as invalid, as far as it was
    // read ("_receivedBase64" of the harness's archives), when the archive
    // holds it.
    std::optional<std::string> optReceived;
};

// An instant as seconds since 1970 in UTC and the nanoseconds after them.
struct Instant {
    long long llSeconds = 0;
    long nNanoseconds = 0;
    auto operator<=>(const Instant&) const = default;
};

// "2026-12-01T10:00:00.25+02:00" (the date, "T", the time with an optional
// fraction, and "Z" or an offset, as HAR dates are written) as an instant;
// nothing for any other text.
std::optional<Instant> ParseIsoDateTime(std::string_view text);

// The "host:port" of an absolute URL ("http://Example.org/a" ->
// "example.org:80", "https://[::1]/" -> "[::1]:443"), or "" when the URL is
// not absolute with a host.
std::string UrlOrigin(std::string_view url);

// The request target with the query parameters of the given names left out
// ("/a?t=1&x=2", {"t"} -> "/a?x=2"); names compare as written, undecoded.
std::string WithoutQueryNames(const std::string& strTarget, const std::vector<std::string>& vecNames);

// Reads the archive's text into entries sorted by the instant their request
// started (recorded order where instants tie). An entry whose date cannot be
// read keeps its place after the entry recorded before it. False with
// strError saying where and why the text is not such an archive.
bool ReadArchive(std::string_view text, std::vector<RecordedEntry>& vecEntries, std::string& strError);

// The same from a file, which is read no further than kMaxArchiveBytes.
bool ReadArchiveFile(const std::string& strPath, std::vector<RecordedEntry>& vecEntries, std::string& strError);

// The path and query of a request URL, absolute or not, without its fragment:
// "http://h:1/a?b#c" -> "/a?b".
std::string RequestTarget(std::string_view url);

}  // namespace shdreplay
