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

namespace shdroom {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Identifiers are separated by '+'; "null" is the empty room the server
// reports. Empty pieces ("1++2") are not users.
inline std::size_t CountRoomUsers(const std::string& uins)
{
    if (uins == "null") {
        return 0;
    }
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos <= uins.size()) {
        std::size_t plus = uins.find('+', pos);
        if (plus == std::string::npos) {
            plus = uins.size();
        }
        if (plus > pos) {
            ++count;
        }
        pos = plus + 1;
    }
    return count;
}

// Values are UTF-8 bytes as they go on the wire; CurTime is the server's clock.
inline Headers BuildRoomListHeaders(const std::string& uins, const std::string& nicks)
{
    return {
        {"Result-Num", std::to_string(CountRoomUsers(uins))},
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
