// The exchange behind HttpSendRequestW: a request and the redirects it is
// sent on, hop by hop under one deadline, with the settings the program
// handed in.
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "../shared/HttpTimeout.h"
#include "../shared/RedirectRules.h"
#include "HttpHop.h"
#include "HttpInternal.h"
#include "InternetHandles.h"
#include "port/ascii.h"
#include "port/http_exchange.h"
#include "port/http_settings.h"

namespace port::detail {

namespace {

// Owners of the libcurl objects of a parsed URL.
struct CCurlUrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CCurlUrl = std::unique_ptr<CURLU, CCurlUrlCleanup>;

struct CCurlFree {
    void operator()(char* text) const { curl_free(text); }
};

// One part of a parsed URL as text; nothing when the URL lacks it.
std::optional<std::string> UrlPart(CURLU* url, CURLUPart part, unsigned int flags = 0)
{
    char* raw = nullptr;
    const CURLUcode code = curl_url_get(url, part, &raw, flags);
    const std::unique_ptr<char, CCurlFree> owned(raw);
    if (code != CURLUE_OK || !owned) {
        return std::nullopt;
    }
    return std::string(owned.get());
}

std::optional<HopTarget> FollowLocation(const HopTarget& from, const std::string& location)
{
    CCurlUrl url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, from.Url().c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, EscapeLocation(location).c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    std::optional<std::string> scheme = UrlPart(url.get(), CURLUPART_SCHEME);
    std::optional<std::string> host = UrlPart(url.get(), CURLUPART_HOST);
    std::optional<std::string> port = UrlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    std::optional<std::string> path = UrlPart(url.get(), CURLUPART_PATH);
    if (!scheme || !host || !port || !path) {
        return std::nullopt;
    }
    std::string lowerScheme = port::AsciiLower(*scheme);
    bool hostOk = !host->empty() && host->find_first_of("[]@%") == std::string::npos;
    if ((lowerScheme != "http" && lowerScheme != "https") || !hostOk) {
        return std::nullopt;
    }
    HopTarget hop;
    hop.scheme = lowerScheme;
    hop.host = *host;
    hop.port = static_cast<unsigned>(std::atoi(port->c_str()));
    hop.target = *path;
    if (std::optional<std::string> query = UrlPart(url.get(), CURLUPART_QUERY)) {
        hop.target += "?" + *query;
    }
    if (hop.target.empty() || hop.target[0] != '/') {
        hop.target.insert(0, "/");
    }
    return hop;
}

}  // namespace

DWORD RunHttpExchange(const CRequestObject& request, const std::string& extraHeaders, const std::string& body,
                      int& status, std::string& statusText, HeaderList& headers)
{
    const CConnectObject& connect = *request.m_spConnect;
    const CSessionObject& session = *connect.m_spSession;

    // One deadline for the whole request, name look-ups and redirects included:
    // a chain of slow hops must not stretch it ten times over.
    const port::HttpSettings settings = port::GetHttpSettings();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(settings.dwRequestTimeoutMs);
    HopTarget hop{"http", connect.m_strHost, connect.m_wPort, request.m_strTarget};
    std::string verb = request.m_strVerb;
    std::string hopBody = body;
    for (int redirects = 0;; ++redirects) {
        CHttpHop exchange;
        DWORD error = exchange.Run(hop, verb, request.m_bHttp10, session.m_strAgent, session.m_bDirect, extraHeaders,
                                   hopBody, settings, deadline);
        // Told once per hop, whatever became of it; a hop that began before
        // an observer was installed has nothing to tell.
        auto notify = [&](DWORD dwError, const std::string& redirect) {
            exchange.TellEnd(dwError);
            if (exchange.Recorded()) {
                port::NotifyHttpExchange(exchange.Record(hop, verb, request.m_bHttp10, dwError, redirect));
            }
        };
        if (error != 0) {
            detail::SetLastHttpTimeout(error == ERROR_INTERNET_TIMEOUT ? exchange.Timeout()
                                                                       : port::EHttpTimeout::kNone);
            notify(error, std::string());
            return error;
        }
        const std::string location = FirstLocation(exchange.m_parser.Headers());
        const int hopStatus = exchange.m_parser.Status();
        if (!IsFollowedRedirect(hopStatus) || location.empty()) {
            notify(0, std::string());
            status = hopStatus;
            statusText = exchange.m_parser.Reason();
            headers = exchange.m_parser.TakeHeaders();
            return 0;
        }
        // A redirect that goes round in circles, or to a place that cannot be
        // reached over HTTP, fails rather than passing its 3xx off as the answer.
        if (redirects == kMaxRedirects) {
            notify(ERROR_HTTP_REDIRECT_FAILED, std::string());
            return ERROR_HTTP_REDIRECT_FAILED;
        }
        std::optional<HopTarget> next = FollowLocation(hop, location);
        if (!next) {
            notify(ERROR_HTTP_REDIRECT_FAILED, std::string());
            return ERROR_HTTP_REDIRECT_FAILED;
        }
        notify(0, next->Url());
        hop = *next;
        if (RedirectTurnsIntoGet(hopStatus, verb)) {
            verb = "GET";
            hopBody.clear();
        }
    }
}

}  // namespace port::detail
