// The nine result headers of a game proxy server's answer to a room user list
// request. Shared, header-only, by the scripted test server (whose tests state
// rooms) and the stand-in server program (which serves one), so that the two
// never drift apart in what a room looks like on the wire.

#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "RoomListShape.h"

namespace shdroom {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Users as the service counts them: none for a "null" identifier list (white
// space around it allowed), otherwise one per identifier and nickname pair,
// empty fields included ("1++2" makes three).
inline std::size_t CountRoomUsers(const std::string& uins, const std::string& nicks)
{
    return roomshape::CountParsedUsers<char>(uins, nicks);
}

// Why the harness would judge this room no room (see RoomListShape.h), or an
// empty text when it is one.
inline std::string DescribeRoomFault(const std::string& uins, const std::string& nicks)
{
    const std::string strCount = std::to_string(CountRoomUsers(uins, nicks));
    const roomshape::CFinding<char> finding = roomshape::Examine<char>(strCount, uins, nicks);
    switch (finding.eFault) {
    case roomshape::EFault::None:
    case roomshape::EFault::BadCount:
    case roomshape::EFault::CountDisagrees:
        return "";
    case roomshape::EFault::BadIdentifier:
        return finding.strOffending.empty()
                   ? "an identifier is empty"
                   : "identifier '" + finding.strOffending + "' is not a decimal number of 32 bits";
    case roomshape::EFault::ListsDisagree:
        return std::to_string(finding.nIdentifiers) + " identifiers but " + std::to_string(finding.nNicknames) +
               " nicknames";
    }
    return "";
}

// What the harness's HTTP client takes of one answer's head: a header line,
// its line end included, must stay below libcurl's 100 KiB line buffer
// (CURL_MAX_HTTP_HEADER, which keeps a byte for its terminator); the whole
// head, status line and line ends included, within the port layer's 256 KiB.
// A longer line fails the request with 12152, and so does a larger head.
constexpr std::size_t kClientMaxHeaderLineBytes = 100 * 1024 - 1;
constexpr std::size_t kClientMaxHeadBytes = 256 * 1024;
// Room in the head for what the server adds besides the room's headers: the
// status line, Date, Content-Length, Connection and the blank line.
constexpr std::size_t kHeadReserveBytes = 256;

// Why the room's head would not reach the client whole, or an empty text
// when it fits.
inline std::string DescribeHeadOverflow(const std::vector<std::pair<std::string, std::string>>& headers)
{
    std::size_t nHead = kHeadReserveBytes;
    for (const auto& [name, value] : headers) {
        const std::size_t nLine = name.size() + 2 + value.size() + 2;  // "name: value\r\n"
        if (nLine > kClientMaxHeaderLineBytes) {
            return "the " + name + " line would take " + std::to_string(nLine) + " bytes, over the client's " +
                   std::to_string(kClientMaxHeaderLineBytes) + " for one header line";
        }
        nHead += nLine;
    }
    if (nHead > kClientMaxHeadBytes) {
        return "the answer's head would take about " + std::to_string(nHead) + " bytes, over the client's " +
               std::to_string(kClientMaxHeadBytes) + " for one header block";
    }
    return "";
}

// Values are UTF-8 bytes as they go on the wire; CurTime is the server's clock.
inline Headers BuildRoomListHeaders(const std::string& uins, const std::string& nicks)
{
    return {
        {"Result-Num", std::to_string(CountRoomUsers(uins, nicks))},
        {"Result-Uin-List", uins},
        {"Result-Nick-List", nicks},
        {"Result-RoomType", "1"},
        {"Result-RoomID", "0"},
        {"Result-GroupID", "1"},
        {"Result-nextRequestTime", "30"},
        {"User-ReturnCode", "0"},
        {"CurTime", std::to_string(static_cast<long long>(std::time(nullptr)))},
    };
}

}  // namespace shdroom
