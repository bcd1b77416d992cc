/*
 * Sorts out redirect answers: which statuses are followed, when the verb becomes GET, and which
 * Location value counts, with its bytes escaped for a URL.
 */
#include "RedirectRules.h"

#include "port/ascii.h"

namespace port::detail {

bool IsFollowedRedirect(int nStatus)
{
    return nStatus == 301 || nStatus == 302 || nStatus == 303 || nStatus == 307 || nStatus == 308;
}

bool RedirectTurnsIntoGet(int nStatus, const std::string& strVerb)
{
    const std::string strLower = port::AsciiLower(strVerb);
    // A 303 turns PUT into GET but leaves HEAD alone; 301 and 302 change only POST, and 307 and
    // 308 keep every verb.
    return (nStatus == 303 && strLower != "head" && strLower != "get") ||
           ((nStatus == 301 || nStatus == 302) && strLower == "post");
}

std::string FirstLocation(const HeaderList& headers)
{
    for (const auto& [name, value] : headers) {
        if (port::EqualsNoCaseAscii(name, std::string_view("location"))) {
            return value;
        }
    }
    // A missing header and an empty first Location look the same to the caller.
    return std::string();
}

std::string EscapeLocation(const std::string& strRaw)
{
    std::string strOut;
    for (const char ch : strRaw) {
        // Unsigned, so that bytes from 0x80 up don't turn negative where char is signed.
        const auto b = static_cast<unsigned char>(ch);
        if (port::IsKeptInUrl(b)) {
            strOut.push_back(ch);
        } else {
            port::AppendPercentEscape(strOut, b);
        }
    }
    return strOut;
}

}  // namespace port::detail
