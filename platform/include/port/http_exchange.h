// What one HTTP exchange sent and received, handed to one observer that the
// program installs (an archive of the run, a console trace, the last exchange
// of a failed verdict). Each hop of a redirect chain is an exchange of its
// own; so is a request that got no answer. The HTTP layer fills the record;
// on Windows the same record is filled from WinINet's status callback.
//
// Nothing is recorded while no observer is installed: a request then pays one
// relaxed atomic load. With one installed, the observer runs on the worker
// thread that made the exchange, after the exchange and outside every lock of
// the layer; it must be thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "port/types.h"

namespace port {

// Who made an exchange: the object that owns the task (a downloader) and its
// task index. Set for the calling thread by CHttpExchangeTagScope; an exchange
// made outside any scope has a null owner.
struct HttpExchangeTag {
    const void* pOwner = nullptr;
    DWORD dwTask = 0;

    bool operator==(const HttpExchangeTag&) const = default;
};

// Bytes as they went over the wire, not decoded.
using HttpHeaderFields = std::vector<std::pair<std::string, std::string>>;

struct HttpExchangeRecord {
    HttpExchangeTag tag;
    std::chrono::system_clock::time_point tpStarted;

    // The request as sent. The request line and headers are empty when the
    // exchange failed before anything was sent (a name that did not resolve).
    std::string strMethod;       // as sent: "Get"
    std::string strUrl;          // scheme://host:port/path?query
    std::string strHttpVersion;  // "HTTP/1.1"
    std::string strRequestLine;
    HttpHeaderFields vecRequestHeaders;
    std::int64_t llRequestHeaderBytes = -1;  // request line, headers and blank line; -1 nothing sent

    // The answer: nStatus 0 when none came (dwError says why).
    int nStatus = 0;
    std::string strStatusLine;
    std::string strStatusText;
    std::string strResponseVersion;
    HttpHeaderFields vecResponseHeaders;
    std::int64_t llResponseHeaderBytes = -1;
    std::string strRedirectUrl;  // where a followed 3xx led, else ""
    // An answer refused as invalid (12152) by the layer's own reading of the
    // header block: the bytes read up to and with the line it refused, so
    // that a replay can send them again. "" for any other exchange, and
    // where WinINet refused the bytes before handing them over.
    std::string strRefusedAnswer;

    DWORD dwError = 0;  // the layer's error code (12029 ...) when no answer was taken

    // The layer's measurements in microseconds; -1 where the phase did not apply
    // or was not told.
    std::int64_t llDnsUs = -1;
    std::int64_t llConnectUs = -1;
    std::int64_t llSendUs = -1;
    std::int64_t llWaitUs = -1;
    std::int64_t llReceiveUs = -1;

    std::string strServerAddress;  // "127.0.0.1", or "" when never connected
    long nServerPort = 0;
    long nLocalPort = 0;  // tells the connections apart; 0 when never connected
};

using HttpExchangeObserver = std::function<void(const HttpExchangeRecord&)>;

// Installs the observer (null removes it). A hop records only when one was
// installed as it began, and tells the one installed as it ends; removing an
// observer does not wait for a call already under way.
void SetHttpExchangeObserver(HttpExchangeObserver observer);

// Whether an observer is installed; what the layer asks before it records.
bool IsHttpExchangeObserved();

// Hands a finished exchange to the observer, if one is installed.
void NotifyHttpExchange(const HttpExchangeRecord& record);

// What a hop tells while it runs, for a trace that shows an exchange as it
// happens rather than when it ends: a server that trickles its header lines
// until the deadline shows each line that came. The events of one hop come
// in this order, from the thread that sends its request (on Windows the
// connection and the request may be told from WinINet's own thread), with
// the sender's tag: connected, the request sent, each answer line, the end.
// The texts are views, valid only during the call.
//
// As with the exchange observer, nothing is told while no progress observer
// is installed: a request pays one relaxed atomic load. An observer runs
// outside every lock of the layer and must be thread-safe.
enum class EHttpProgress {
    kConnected,    // svAddress and nPort: the server connected to
    kRequestSent,  // svText: the request line and headers as sent, line ends and the blank line kept
    kAnswerLine,   // svText: one line of an answer's header block, its line end cut
    kEnd,          // dwError: 0, or why the hop got no answer that the layer takes
};

struct HttpProgressEvent {
    EHttpProgress eKind = EHttpProgress::kEnd;
    HttpExchangeTag tag;
    // The hop's method as sent ("Get") and URL (scheme://host:port/path?query),
    // for kConnected and kEnd; an answer line may leave them empty.
    std::string_view svMethod;
    std::string_view svUrl;
    std::string_view svText;
    std::string_view svAddress;
    long nPort = 0;
    // kAnswerLine: the line came without its end (the hop ended inside it),
    // or outgrew the grammar's bound on one line and is cut there.
    bool bCut = false;
    // kEnd: whether the request went out (a kRequestSent was told).
    bool bRequestSent = false;
    DWORD dwError = 0;
};

using HttpProgressObserver = std::function<void(const HttpProgressEvent&)>;

// Installs the progress observer (null removes it), under the same rules as
// SetHttpExchangeObserver: a hop tells only when one was installed as it began.
void SetHttpProgressObserver(HttpProgressObserver observer);
bool IsHttpProgressObserved();
void NotifyHttpProgress(const HttpProgressEvent& event);

// The name of an error code of the layer ("ERROR_INTERNET_CANNOT_CONNECT"),
// or "" for a code it does not know.
const char* HttpErrorName(DWORD dwError);

// Which bound ended the calling thread's last SendHttpRequest when it failed
// with ERROR_INTERNET_TIMEOUT: connecting, a wait for data, or the deadline
// over the whole request; kNone after any other outcome, and where the
// system does not tell (kNone, too, before the thread's first request).
enum class EHttpTimeout { kNone, kConnect, kReceive, kDeadline };
EHttpTimeout LastHttpTimeout();

// What an error code of the HTTP calls means, for a reader, with the bound
// that a time-out ran into and its value in the current settings
// ("the server sent nothing for 30 s"); "" for a code the layer does not know.
std::wstring DescribeHttpError(DWORD dwError, EHttpTimeout eTimeout = EHttpTimeout::kNone);

// The tag of the exchanges that the calling thread makes while it lives.
class CHttpExchangeTagScope {
public:
    explicit CHttpExchangeTagScope(HttpExchangeTag tag);
    ~CHttpExchangeTagScope();
    CHttpExchangeTagScope(const CHttpExchangeTagScope&) = delete;
    CHttpExchangeTagScope& operator=(const CHttpExchangeTagScope&) = delete;

private:
    HttpExchangeTag m_previous;
};

HttpExchangeTag CurrentHttpExchangeTag();

}  // namespace port
