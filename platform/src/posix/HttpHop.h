// One hop of an exchange on libcurl: one request and the header block of its
// answer. Shared by the sources of the exchange; not part of the layer's
// interface.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The proxy of the environment that applies to this hop, if any. The decision
// is made here and handed to libcurl explicitly, so that the name look-up of a
// direct hop goes through the layer's own resolver.
std::optional<std::string> ProxyFor(const HopTarget& hop, bool direct);

// One request and the header block of its answer, on one connection.
class CHttpHop {
public:
    // 0 with the answer in m_parser, or the failure's error code.
    DWORD Run(const HopTarget& hop, const std::string& verb, bool http10, const std::string& agent, bool direct,
              const std::string& extraHeaders, const std::string& body, const port::HttpSettings& settings,
              Clock::time_point deadline);

    CHeaderBlockParser m_parser;

    // What the observer of exchanges is told about this hop; error is what
    // Run returned, redirect the URL a followed 3xx led to.
    port::HttpExchangeRecord Record(const HopTarget& hop, const std::string& verb, bool http10, DWORD error,
                                    const std::string& redirect) const;
    // Whether this hop kept what Record needs: an observer was installed when it began.
    bool Recorded() const { return m_bRecord; }

private:
    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
    static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* self);
    void TakeMeasurements(CURL* easy);
    static size_t OnBody(char* data, size_t size, size_t count, void* self);
    static int OnConnected(void* self, char*, char*, int, int);
    size_t HeaderLine(const char* data, size_t length);
    DWORD Drive(CURL* easy);
    DWORD MapResult(CURLcode code) const;

    port::HttpSettings m_settings;
    bool m_bTimedOut = false;
    bool m_bConnected = false;
    Clock::time_point m_tpLastData;
    Clock::time_point m_tpDeadline;

    // Kept only while an exchange observer is installed: nobody else pays
    // for the copies.
    bool m_bRecord = false;
    std::chrono::system_clock::time_point m_tpStarted;
    std::int64_t m_llResolveUs = -1;         // the layer's own name look-up
    std::string m_strSent;                   // request line and headers, as libcurl wrote them
    std::vector<std::string> m_vecReceived;  // the last header block read, line ends cut
    std::int64_t m_llReceivedBytes = 0;
    curl_off_t m_times[5] = {0, 0, 0, 0, 0};  // name look-up, connect, pre-transfer, first byte, total
    // How long libcurl had the exchange, on the layer's own clock: libcurl
    // stops its clock only when it ends a transfer itself, not when the
    // layer gives up on a silent server.
    std::int64_t m_llDriveUs = -1;
    std::string m_strPrimaryIp;
    long m_nPrimaryPort = 0;
    long m_nLocalPort = 0;
};

}  // namespace port::detail
