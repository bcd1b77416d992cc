// The head of a hop's request, byte for byte what the servers behind the
// layer have always been sent (they saw libcurl's requests before the layer
// wrote its own): nothing is added that the caller did not ask for, no
// Accept, no Proxy-Connection.
#include <string>
#include <string_view>

#include "../shared/HeaderBlockParser.h"
#include "HttpHop.h"
#include "port/ascii.h"

namespace port::detail {

namespace {

// Whether a header line of the caller's is the named header.
bool IsHeader(std::string_view line, std::string_view name)
{
    return line.size() > name.size() && line[name.size()] == ':' &&
           port::EqualsNoCaseAscii(line.substr(0, name.size()), name);
}

}  // namespace

std::string RequestHead(const HopTarget& hop, const std::string& verb, bool http10, const std::string& agent,
                        bool viaProxy, const std::string& extraHeaders, std::size_t cbBody)
{
    // The caller's lines, each trimmed; blank ones and those that name a
    // header without a value are left out, and a header of the caller's
    // stands in for the layer's own of that name.
    std::string caller;
    bool bHost = false;
    bool bAgent = false;
    bool bLength = false;
    bool bType = false;
    std::size_t pos = 0;
    while (pos < extraHeaders.size()) {
        std::size_t end = extraHeaders.find_first_of("\r\n", pos);
        if (end == std::string::npos) {
            end = extraHeaders.size();
        }
        const std::string_view line = port::Trim(std::string_view(extraHeaders).substr(pos, end - pos), kLineSpaces);
        pos = end + 1;
        const std::size_t colon = line.find(':');
        if (line.empty() ||
            (colon != std::string_view::npos && port::Trim(line.substr(colon + 1), kLineSpaces).empty())) {
            continue;
        }
        bHost = bHost || IsHeader(line, "Host");
        bAgent = bAgent || IsHeader(line, "User-Agent");
        bLength = bLength || IsHeader(line, "Content-Length");
        bType = bType || IsHeader(line, "Content-Type");
        caller.append(line).append("\r\n");
    }

    // The port is left out where it is the scheme's own, as in a browser's request.
    std::string authority = hop.host;
    if (hop.port != 80) {
        authority.append(":").append(std::to_string(hop.port));
    }
    std::string head;
    head.reserve(96 + verb.size() + authority.size() * 2 + hop.target.size() + agent.size() + caller.size());
    head.append(verb).append(" ");
    if (viaProxy) {
        head.append(hop.scheme).append("://").append(authority);
    }
    head.append(hop.target).append(http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    if (!bHost) {
        head.append("Host: ").append(authority).append("\r\n");
    }
    if (!agent.empty() && !bAgent) {
        head.append("User-Agent: ").append(agent).append("\r\n");
    }
    head.append(caller);
    if (cbBody > 0) {
        if (!bLength) {
            head.append("Content-Length: ").append(std::to_string(cbBody)).append("\r\n");
        }
        if (!bType) {
            head.append("Content-Type: application/x-www-form-urlencoded\r\n");
        }
    }
    head.append("\r\n");
    return head;
}

}  // namespace port::detail
