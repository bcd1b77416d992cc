// The proxy of the environment for a hop, and the no_proxy rules that send a
// host past it.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HttpHop.h"
#include "HttpInternal.h"
#include "port/annotated_mutex.h"
#include "port/ascii.h"
#include "port/decimal.h"
#include "port/escape.h"
#include "port/http_hooks.h"
#include "port/http_settings.h"

namespace port::detail {

namespace {

// What one entry of a no_proxy list stands for.
struct CNoProxyEntry {
    enum class Kind { kAny, kName, kIPv4, kIPv6, kMalformed } kind = Kind::kMalformed;
    std::string name;  // kName: without its leading dot
    std::uint32_t net = 0;
    std::uint32_t mask = 0;  // network byte order, like net
};

// A prefix length: one to three digits, at most max. Anything else ("", "x",
// " 8", "-1") is no length at all, never a /0 that would match every address.
bool ParsePrefixBits(const std::string& text, unsigned max, unsigned& bits)
{
    if (text.size() > 3) {
        return false;
    }
    const std::optional<std::uint64_t> optBits = port::ParseDecimal(text, max);
    if (!optBits) {
        return false;
    }
    bits = static_cast<unsigned>(*optBits);
    return true;
}

// IPv6 addresses and blocks are well-formed entries, but the layer connects
// over IPv4 only, so they never match; they are told apart from typing errors
// such as "host:8080" so that a usual list draws no warning.
bool LooksLikeIPv6(std::string text)
{
    std::size_t slash = text.find('/');
    if (slash != std::string::npos) {
        unsigned bits = 0;
        if (!ParsePrefixBits(text.substr(slash + 1), 128, bits)) {
            return false;
        }
        text.erase(slash);
    }
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    if (std::count(text.begin(), text.end(), ':') < 2) {
        return false;
    }
    return text.find_first_not_of("0123456789abcdef:.") == std::string::npos;
}

CNoProxyEntry ReadNoProxyEntry(const std::string& entry)
{
    CNoProxyEntry parsed;
    using Kind = CNoProxyEntry::Kind;
    if (entry == "*") {
        parsed.kind = Kind::kAny;
        return parsed;
    }
    if (entry.find(':') != std::string::npos) {
        parsed.kind = LooksLikeIPv6(entry) ? Kind::kIPv6 : Kind::kMalformed;
        return parsed;
    }
    std::size_t slash = entry.find('/');
    if (slash != std::string::npos) {
        auto net = ParseDottedIPv4(entry.substr(0, slash));
        unsigned bits = 0;
        if (net && ParsePrefixBits(entry.substr(slash + 1), 32, bits)) {
            parsed.kind = Kind::kIPv4;
            parsed.mask = bits == 0 ? 0 : htonl(~std::uint32_t(0) << (32 - bits));
            parsed.net = *net & parsed.mask;
        }
        return parsed;
    }
    if (auto address = ParseDottedIPv4(entry)) {
        parsed.kind = Kind::kIPv4;
        parsed.mask = ~std::uint32_t(0);
        parsed.net = *address;
        return parsed;
    }
    std::string name = entry.front() == '.' ? entry.substr(1) : entry;
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    bool labelsOk = !name.empty() && name.front() != '.' && name.find("..") == std::string::npos;
    if (labelsOk && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.") == std::string::npos) {
        parsed.kind = Kind::kName;
        parsed.name = name;
    }
    return parsed;
}

// Once per distinct entry and process: a worker per task reads the list, and
// a line per request would bury everything else on the console.
port::CMutex g_noProxyWarnedMutex;
std::set<std::string>& NoProxyWarned() SHD_REQUIRES(g_noProxyWarnedMutex)
{
    static auto* warned = new std::set<std::string>();  // never destroyed: workers may outlive main
    return *warned;
}

void WarnMalformedNoProxyEntry(const char* variable, const std::string& entry)
{
    {
        port::CMutexLock lock(g_noProxyWarnedMutex);
        if (!NoProxyWarned().insert(entry).second) {
            return;
        }
    }
    // The value comes from the environment: control characters are shown, not
    // sent to the terminal.
    std::string line =
        std::string("warning: ") + variable + " entry \"" + port::EscapeOutsideText(std::string_view(entry)) +
        "\" is malformed and matches no host (expected *, a host name, an IPv4 address or a.b.c.d/bits)\n";
    std::fwrite(line.data(), 1, line.size(), stderr);  // one call: lines from threads stay whole
    std::fflush(stderr);
}

}  // namespace

std::optional<std::string> ProxyFor(const HopTarget& hop, bool direct)
{
    if (direct) {
        return std::nullopt;
    }
    // Workers read the environment concurrently; nothing in the program sets
    // a variable once it runs, and reads beside reads are safe.
    // NOLINTBEGIN(concurrency-mt-unsafe)
    const char* proxy = nullptr;
    if (hop.scheme == "https") {
        proxy = std::getenv("https_proxy");
        if (proxy == nullptr || *proxy == '\0') {
            proxy = std::getenv("HTTPS_PROXY");
        }
    } else {
        // Only the lower-case name, as libcurl: HTTP_PROXY can be set by a
        // request header in CGI programs.
        proxy = std::getenv("http_proxy");
    }
    if (proxy == nullptr || *proxy == '\0') {
        return std::nullopt;
    }
    const char* variable = "no_proxy";
    const char* noProxy = std::getenv(variable);
    if (noProxy == nullptr || *noProxy == '\0') {
        variable = "NO_PROXY";
        noProxy = std::getenv(variable);
    }
    // NOLINTEND(concurrency-mt-unsafe)
    if (noProxy != nullptr) {
        std::vector<std::string> malformed;
        bool bypass = NoProxyMatches(noProxy, hop.host, &malformed);
        for (const std::string& entry : malformed) {
            WarnMalformedNoProxyEntry(variable, entry);
        }
        if (bypass) {
            return std::nullopt;
        }
    }
    return std::string(proxy);
}

bool NoProxyMatches(const std::string& list, const std::string& hostIn, std::vector<std::string>* malformed)
{
    using Kind = CNoProxyEntry::Kind;
    std::string host = port::AsciiLower(hostIn);
    if (!host.empty() && host.back() == '.') {
        host.pop_back();  // "example.test." names the same host as "example.test"
    }
    const std::optional<std::uint32_t> address = ParseDottedIPv4(host);
    bool match = false;
    // The whole list is read even after a match, so that every malformed
    // entry is reported whatever host is asked about first.
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t end = list.find_first_of(", \t", pos);
        if (end == std::string::npos) {
            end = list.size();
        }
        std::string entry = port::AsciiLower(list.substr(pos, end - pos));
        pos = end + 1;
        if (entry.empty()) {
            continue;
        }
        CNoProxyEntry parsed = ReadNoProxyEntry(entry);
        switch (parsed.kind) {
        case Kind::kAny:
            match = true;
            break;
        case Kind::kIPv4:
            // Addresses match addresses only: a name entry such as "1" must not
            // take in 127.0.0.1 as a "sub-domain".
            if (address && (*address & parsed.mask) == parsed.net) {
                match = true;
            }
            break;
        case Kind::kName:
            if (!address && (host == parsed.name ||
                             (host.size() > parsed.name.size() &&
                              host.compare(host.size() - parsed.name.size(), parsed.name.size(), parsed.name) == 0 &&
                              host[host.size() - parsed.name.size() - 1] == '.'))) {
                match = true;
            }
            break;
        case Kind::kIPv6:
            break;
        case Kind::kMalformed:
            if (malformed != nullptr) {
                malformed->push_back(list.substr(pos - entry.size() - 1, entry.size()));
            }
            break;
        }
    }
    return match;
}

}  // namespace port::detail

namespace port {
const char* HttpProxyRules()
{
    return "http_proxy, no_proxy: the proxies of the HTTP requests. A no_proxy entry is *, a host name (a leading "
           "dot is allowed; it matches the name and its sub-domains), a dotted IPv4 address or a block a.b.c.d/bits "
           "(bits 0 to 32); an entry that is none of these matches nothing and draws one warning on standard error.";
}
}  // namespace port

namespace port::testhooks {

void ResetNoProxyWarnings()
{
    CMutexLock lock(detail::g_noProxyWarnedMutex);
    detail::NoProxyWarned().clear();
}

}  // namespace port::testhooks
