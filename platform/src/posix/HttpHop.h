// One hop of an exchange: one request and the header block of its answer, on
// a connection of its own. Shared by the sources of the exchange; not part of
// the layer's interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "../shared/HeaderBlockParser.h"
#include "port/http_exchange.h"
#include "port/http_settings.h"
#include "port/types.h"

namespace port::detail {

using Clock = std::chrono::steady_clock;

// Where one hop of the exchange goes.
struct HopTarget {
    std::string scheme;  // "http" or "https"
    std::string host;
    unsigned port = 80;
    std::string target;  // origin form: path and query

    std::string Url() const
    {
        const std::string strPort = std::to_string(port);
        std::string url;
        url.reserve(scheme.size() + 4 + host.size() + strPort.size() + target.size());
        url.append(scheme).append("://").append(host).append(":").append(strPort).append(target);
        return url;
    }
};

// The proxy of the environment that applies to this hop, if any, as the
// environment spells it; the name look-up of every hop, proxied or not, goes
// through the layer's own resolver.
std::optional<std::string> ProxyFor(const HopTarget& hop, bool direct);

// What a request says before its body: the request line (the absolute form
// when it goes through a proxy), Host, User-Agent, the caller's headers, and
// the length and type of a body; these are the bytes the servers behind the
// layer have always been sent.
std::string RequestHead(const HopTarget& hop, const std::string& verb, bool http10, const std::string& agent,
                        bool viaProxy, const std::string& extraHeaders, std::size_t cbBody);

// One request and the header block of its answer, on one connection.
class CHttpHop {
public:
    // 0 with the answer in m_parser, or the failure's error code.
    DWORD Run(const HopTarget& hop, const std::string& verb, bool http10, const std::string& agent, bool direct,
              const std::string& extraHeaders, const std::string& body, const port::HttpSettings& settings,
              Clock::time_point deadline);

    CHeaderBlockParser m_parser;
    // After Run failed with ERROR_INTERNET_TIMEOUT: the bound it ran into.
    port::EHttpTimeout Timeout() const { return m_eTimeout; }

    // What the observer of exchanges is told about this hop; error is what
    // Run returned, redirect the URL a followed 3xx led to.
    port::HttpExchangeRecord Record(const HopTarget& hop, const std::string& verb, bool http10, DWORD error,
                                    const std::string& redirect) const;
    // Whether this hop kept what Record needs: an observer was installed when it began.
    bool Recorded() const { return m_bRecord; }
    // Tells the progress observer, if one was installed as the hop began,
    // that the hop ended with error (what Record is given).
    void TellEnd(DWORD error) const;

private:
    DWORD Exchange(const HopTarget& hop, const std::string& verb, bool http10, const std::string& agent, bool direct,
                   const std::string& extraHeaders, const std::string& body, const port::HttpSettings& settings,
                   Clock::time_point deadline);

    port::HttpProgressEvent ProgressEvent(port::EHttpProgress eKind) const;

    port::EHttpTimeout m_eTimeout = port::EHttpTimeout::kNone;  // which bound, when Run timed out

    // Set only while a progress observer is installed: the method and URL
    // that its events name.
    bool m_bProgress = false;
    bool m_bToldSent = false;
    std::string m_strMethod;
    std::string m_strUrl;

    // Kept only while an exchange observer is installed: nobody else pays
    // for the copies. Every point is on the layer's own clock; one left at
    // its epoch was never reached.
    bool m_bRecord = false;
    std::chrono::system_clock::time_point m_tpStarted;
    Clock::time_point m_tpLookup;     // the name look-up began
    Clock::time_point m_tpConnect;    // connecting began
    Clock::time_point m_tpConnected;  // the connection was made
    Clock::time_point m_tpSent;       // the last byte of the request went out
    Clock::time_point m_tpFirstByte;  // the first byte of the answer came
    Clock::time_point m_tpEnd;
    std::string m_strSent;      // request line and headers, as sent
    std::string m_strReceived;  // what the parser took of the answer, interim answers included
    std::string m_strPeer;
    unsigned m_uPeerPort = 0;
    unsigned m_uLocalPort = 0;
};

}  // namespace port::detail
