// One hop of the exchange behind HttpSendRequestW, on the layer's own socket:
// look the name up, connect, send the request, and read the answer until its
// header block ends; the body is never read. Every byte read goes to the
// shared header-block grammar, and the recorder keeps the same bytes.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../shared/AnswerLines.h"
#include "../shared/HeaderLines.h"
#include "HopSocket.h"
#include "HttpHop.h"
#include "HttpInternal.h"
#include "port/ascii.h"
#include "port/decimal.h"
#include "port/http_exchange.h"

namespace port::detail {

namespace {

// Where a proxy of the environment listens: "[http://][user[:password]@]host[:port][/...]",
// port 1080 when none is given, as curl has always read these variables.
struct ProxyAddress {
    std::string host;
    unsigned port = 1080;
};

std::optional<ProxyAddress> ReadProxy(const std::string& spelled)
{
    std::string_view rest = spelled;
    const std::size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos) {
        // Only a plain HTTP proxy speaks the requests this layer writes.
        if (!port::EqualsNoCaseAscii(rest.substr(0, scheme), std::string_view("http"))) {
            return std::nullopt;
        }
        rest.remove_prefix(scheme + 3);
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }
    ProxyAddress proxy;
    const std::size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
        const std::optional<std::uint64_t> optPort = port::ParseDecimal(rest.substr(colon + 1), 65535);
        if (!optPort || *optPort == 0) {
            return std::nullopt;
        }
        proxy.port = static_cast<unsigned>(*optPort);
        rest = rest.substr(0, colon);
    }
    if (rest.empty()) {
        return std::nullopt;
    }
    proxy.host = rest;
    return proxy;
}

// Which bound a wait that ran out met: the request's deadline once it has
// passed, else the wait's own time-out.
port::EHttpTimeout TimeoutAt(Clock::time_point deadline, port::EHttpTimeout eOwn)
{
    return Clock::now() >= deadline ? port::EHttpTimeout::kDeadline : eOwn;
}

// After the grammar refused a block: the bytes of the refused line that it
// did not take, as far as this read brought them. A replay must meet the
// same refusal, and a reader of the trace sees the line it was.
std::size_t RefusedLineRest(CHeaderBlockParser::State state, const char* rest, std::size_t length)
{
    if (state == CHeaderBlockParser::State::kReading || state == CHeaderBlockParser::State::kDone) {
        return 0;
    }
    const std::size_t eol = std::string_view(rest, length).find('\n');
    return eol == std::string_view::npos ? length : eol + 1;
}

std::int64_t MicrosecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

}  // namespace

DWORD CHttpHop::Run(const HopTarget& hop, const std::string& verb, bool http10, const std::string& agent, bool direct,
                    const std::string& extraHeaders, const std::string& body, const port::HttpSettings& settings,
                    Clock::time_point deadline)
{
    m_bRecord = port::IsHttpExchangeObserved();
    if (m_bRecord) {
        m_tpStarted = std::chrono::system_clock::now();
    }
    m_bProgress = port::IsHttpProgressObserved();
    if (m_bProgress) {
        m_strMethod = verb;
        m_strUrl = hop.Url();
    }
    const DWORD error = Exchange(hop, verb, http10, agent, direct, extraHeaders, body, settings, deadline);
    if (m_bRecord) {
        m_tpEnd = Clock::now();
    }
    return error;
}

DWORD CHttpHop::Exchange(const HopTarget& hop, const std::string& verb, bool http10, const std::string& agent,
                         bool direct, const std::string& extraHeaders, const std::string& body,
                         const port::HttpSettings& settings, Clock::time_point deadline)
{
    // The layer speaks no TLS. WinINet takes the hop and fails it as a
    // secure channel it could not set up when the peer does not answer in
    // TLS; here every such hop ends that way, before its look-up.
    if (hop.scheme == "https") {
        return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    }
    const std::optional<std::string> proxy = ProxyFor(hop, direct);
    std::string host = hop.host;
    unsigned port = hop.port;
    if (proxy) {
        std::optional<ProxyAddress> address = ReadProxy(*proxy);
        if (!address) {
            return ERROR_INTERNET_NAME_NOT_RESOLVED;  // no proxy to be found there
        }
        host = std::move(address->host);
        port = address->port;
    }

    // The look-up counts against the request's deadline like any other
    // wait: a resolver that hangs must not hold the request past it.
    if (m_bRecord) {
        m_tpLookup = Clock::now();
    }
    // A dotted address, the usual host, is its own list: nothing to allocate.
    const std::optional<std::uint32_t> dotted = ParseDottedIPv4(host);
    port::IPv4Addresses resolved;
    if (!dotted) {
        switch (ResolveIPv4Until(host, deadline, resolved)) {
        case ELookup::kResolved:
            break;
        case ELookup::kNotResolved:
            return ERROR_INTERNET_NAME_NOT_RESOLVED;
        case ELookup::kTimedOut:
            m_eTimeout = port::EHttpTimeout::kDeadline;  // the look-up has no bound of its own
            return ERROR_INTERNET_TIMEOUT;
        }
    }
    const std::span<const std::uint32_t> addresses = dotted ? std::span<const std::uint32_t>(&*dotted, 1)
                                                            : std::span<const std::uint32_t>(resolved.vecAddresses);

    CHopSocket socket;
    const Clock::time_point tpConnect = Clock::now();
    if (m_bRecord) {
        m_tpConnect = tpConnect;
    }
    const Clock::time_point connectBy = std::min(deadline,
                                                 tpConnect + std::chrono::milliseconds(settings.dwConnectTimeoutMs));
    if (const DWORD error = socket.Connect(addresses, port, connectBy); error != 0) {
        if (error == ERROR_INTERNET_TIMEOUT) {
            m_eTimeout = TimeoutAt(deadline, port::EHttpTimeout::kConnect);
        }
        return error;
    }
    if (m_bRecord) {
        m_tpConnected = Clock::now();
        m_strPeer = socket.PeerAddress();
        m_uPeerPort = socket.PeerPort();
        m_uLocalPort = socket.LocalPort();
    }
    if (m_bProgress) {
        port::HttpProgressEvent event = ProgressEvent(port::EHttpProgress::kConnected);
        const std::string strPeer = socket.PeerAddress();
        event.svAddress = strPeer;
        event.nPort = static_cast<long>(socket.PeerPort());
        port::NotifyHttpProgress(event);
    }
    std::string head = RequestHead(hop, verb, http10, agent, proxy.has_value(), extraHeaders, body.size());

    // The receive time-out bounds each wait on the connection, for room to
    // send as for data to read; the deadline bounds them all, so that data
    // that keeps trickling in cannot hold the request past it.
    const std::chrono::milliseconds idle(settings.dwReceiveTimeoutMs);
    socket.PrepareToSend(head.size() + body.size(), !body.empty());
    DWORD error = socket.SendAll(head.data(), head.size(), idle, deadline);
    if (error == 0 && m_bProgress) {
        port::HttpProgressEvent event = ProgressEvent(port::EHttpProgress::kRequestSent);
        event.svText = head;
        port::NotifyHttpProgress(event);
        m_bToldSent = true;
    }
    if (error == 0 && !body.empty()) {
        error = socket.SendAll(body.data(), body.size(), idle, deadline);
    }
    if (m_bRecord) {
        m_strSent = std::move(head);
        m_tpSent = Clock::now();
    }
    if (error != 0) {
        if (error == ERROR_INTERNET_TIMEOUT) {
            m_eTimeout = TimeoutAt(deadline, port::EHttpTimeout::kReceive);
        }
        return error;
    }

    // Told the same bytes the grammar takes; what is left of a line the hop
    // ends inside is told as the function returns.
    CAnswerLines lines(m_strMethod, m_strUrl, m_bProgress);
    std::array<char, 16384> buffer;
    CHopSocket::ERead read = CHopSocket::ERead::kData;
    while (m_parser.GetState() == CHeaderBlockParser::State::kReading) {
        std::size_t cbRead = 0;
        read = socket.Read(buffer.data(), buffer.size(), idle, deadline, cbRead);
        if (read != CHopSocket::ERead::kData) {
            break;
        }
        const std::size_t taken = m_parser.FeedBytes(buffer.data(), cbRead);
        const std::size_t kept = taken + RefusedLineRest(m_parser.GetState(), buffer.data() + taken, cbRead - taken);
        lines.Feed(buffer.data(), kept);
        if (m_bRecord) {
            if (m_tpFirstByte == Clock::time_point{}) {
                m_tpFirstByte = Clock::now();
            }
            m_strReceived.append(buffer.data(), kept);
        }
    }
    // The grammar judges what came; only an answer left unfinished is the
    // connection's to tell: cut, or silent past a time-out.
    const CHeaderBlockParser::State state = m_parser.GetState();
    if (state == CHeaderBlockParser::State::kReading && read == CHopSocket::ERead::kTimedOut) {
        m_eTimeout = TimeoutAt(deadline, port::EHttpTimeout::kReceive);
        return ERROR_INTERNET_TIMEOUT;
    }
    return HeaderBlockError(state);
}

port::HttpProgressEvent CHttpHop::ProgressEvent(port::EHttpProgress eKind) const
{
    port::HttpProgressEvent event;
    event.eKind = eKind;
    event.tag = port::CurrentHttpExchangeTag();
    event.svMethod = m_strMethod;
    event.svUrl = m_strUrl;
    return event;
}

void CHttpHop::TellEnd(DWORD error) const
{
    if (!m_bProgress) {
        return;
    }
    port::HttpProgressEvent event = ProgressEvent(port::EHttpProgress::kEnd);
    event.bRequestSent = m_bToldSent;
    event.dwError = error;
    port::NotifyHttpProgress(event);
}

port::HttpExchangeRecord CHttpHop::Record(const HopTarget& hop, const std::string& verb, bool http10, DWORD error,
                                          const std::string& redirect) const
{
    port::HttpExchangeRecord record;
    record.tag = port::CurrentHttpExchangeTag();
    record.tpStarted = m_tpStarted;
    record.strMethod = verb;
    record.strUrl = hop.Url();
    record.strHttpVersion = http10 ? "HTTP/1.0" : "HTTP/1.1";
    const std::vector<std::string> lines = SplitHeaderBlock(m_strSent);
    if (!lines.empty()) {
        record.strRequestLine = lines.front();
        record.vecRequestHeaders = SplitHeaderFields(lines, 1);
        record.llRequestHeaderBytes = static_cast<std::int64_t>(m_strSent.size());
    }
    // A block that the parser refused is no answer: it is told by the error.
    if (error == 0 || error == ERROR_HTTP_REDIRECT_FAILED) {
        record.nStatus = m_parser.Status();
        RecordAnswerBlock(m_strReceived, record);
        record.strRedirectUrl = redirect;
    }
    // Every refusal is the shared grammar's, so the bytes it refused are at
    // hand for each: within its bound, as the grammar took them.
    if (error == ERROR_HTTP_INVALID_SERVER_RESPONSE) {
        record.strRefusedAnswer = m_strReceived;
    }
    record.dwError = error;

    // Each phase runs from its own start to the next one's; a phase that
    // began and never ended lasts until the exchange did, so that a server
    // that never answers shows as the wait it caused.
    const Clock::time_point never{};
    if (m_tpLookup != never) {
        record.llDnsUs = MicrosecondsBetween(m_tpLookup, m_tpConnect != never ? m_tpConnect : m_tpEnd);
    }
    if (m_tpConnect != never) {
        record.llConnectUs = MicrosecondsBetween(m_tpConnect, m_tpConnected != never ? m_tpConnected : m_tpEnd);
    }
    if (m_tpConnected != never) {
        record.llSendUs = MicrosecondsBetween(m_tpConnected, m_tpSent);
        record.strServerAddress = m_strPeer;
        record.nServerPort = static_cast<long>(m_uPeerPort);
        record.nLocalPort = static_cast<long>(m_uLocalPort);
        if (m_tpFirstByte != never) {
            record.llWaitUs = MicrosecondsBetween(m_tpSent, m_tpFirstByte);
            record.llReceiveUs = MicrosecondsBetween(m_tpFirstByte, m_tpEnd);
        } else {
            record.llWaitUs = MicrosecondsBetween(m_tpSent, m_tpEnd);
        }
    }
    return record;
}

}  // namespace port::detail
