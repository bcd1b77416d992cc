/*
 * Turns option texts and environment variables into checked, typed values and passes them on to
 * the HTTP layer and the test suites. One table ties each variable to its option, to the way each
 * of the two is written and to the field it fills. ReadSettings walks that table: GivenValue picks
 * the text, and the field's type selects the parser. Time-outs are held in milliseconds however
 * they were written. A malformed text becomes a message while its field keeps the default, so look
 * at vecErrors before using the values; ApplySettings and SuiteSettingsOf check nothing again.
 */
#include "Settings.h"

#include <cstdlib>
#include <utility>
#include <variant>

#include "port/crt.h"
#include "port/decimal.h"
#include "port/drive_root.h"
#include "port/escape.h"
#include "port/ipv4.h"
#include "port/wininet.h"

namespace shdapp {

namespace {

// The largest signed 32-bit number, so a time-out that passed the check fits an unsigned long and
// a DWORD without loss, even where those are 32 bits wide.
constexpr unsigned long long kMaxTimeoutMs = 2147483647;

const std::string& DefaultMemoryLog()
{
    static const std::string s_strPath = port::DriveRootFile("test.txt");
    return s_strPath;
}

// The default as the help names it: a bare name says where it lands.
const char* DefaultMemoryLogText()
{
    // The settings table keeps the bare pointer returned below, so this string has to be static: a
    // local one would leave the help text dangling.
    static const std::string s_strText = DefaultMemoryLog() == "test.txt"
                                             ? DefaultMemoryLog() + " in the working directory"
                                             : DefaultMemoryLog();
    return s_strText.c_str();
}

bool IsLabelChar(char c)
{
    // Plain ASCII ranges, because isalnum depends on the locale and is undefined for a negative
    // char.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A host name or a dotted IPv4 address: labels of letters, digits, hyphens
// and underscores, separated by single dots.
bool IsHostName(const std::string& strHost)
{
    if (strHost.empty() || strHost.size() > 253) {
        return false;
    }
    std::size_t nStart = 0;
    while (true) {
        const std::size_t nDot = strHost.find('.', nStart);
        // Without a further dot the count is npos and the label runs to the end. An empty label is
        // how a leading, doubled or trailing dot shows: "a..b" gives "a", then "", and is refused.
        const std::string strLabel = strHost.substr(nStart, nDot == std::string::npos ? nDot : nDot - nStart);
        if (strLabel.empty() || strLabel.size() > 63 || strLabel.front() == '-' || strLabel.back() == '-') {
            return false;
        }
        for (char c : strLabel) {
            if (!IsLabelChar(c)) {
                return false;
            }
        }
        if (nDot == std::string::npos) {
            return true;
        }
        nStart = nDot + 1;
    }
}

bool IsDigits(const std::string& str)
{
    return !str.empty() && str.find_first_not_of("0123456789") == std::string::npos;
}

// A host whose last label is a number is an address: taken only in the form
// every reader agrees on (port/ipv4.h). No top-level domain is all digits, so
// no name is lost.
bool IsAddressWhereNumeric(const std::string& strHost)
{
    const std::size_t nLastDot = strHost.rfind('.');
    const std::string strLast = nLastDot == std::string::npos ? strHost : strHost.substr(nLastDot + 1);
    // A last label such as "0x1" counts as a number too, since some resolvers read it as one.
    // "127.0x1" therefore goes on to the strict parser, while "server1" is accepted at once.
    const bool bHex = strLast.size() > 1 && strLast[0] == '0' && (strLast[1] == 'x' || strLast[1] == 'X');
    if (!IsDigits(strLast) && !bHex) {
        return true;
    }
    return port::ParseDottedIPv4(strHost).has_value();
}

std::string Describe(const std::string& strSource, const std::string& strValue, ESettingKind eKind)
{
    // The value came from outside, so it is escaped before it enters the message. eKind has to be
    // the kind the value was read as, or an option in seconds would be answered with the form for
    // milliseconds.
    return "shd-harness: " + strSource + " is \"" + port::EscapeOutsideText(strValue) + "\": expected " +
           ExpectedForm(eKind);
}

std::optional<unsigned long> ParseTimeout(ESettingKind eKind, const std::string& strValue)
{
    // Both ways of writing end in milliseconds: "2" gives 2000 as seconds and 2 as milliseconds.
    if (eKind == ESettingKind::TimeoutSeconds) {
        return ParseTimeoutSeconds(strValue);
    }
    const std::optional<unsigned long long> optMs = ParseDecimal(strValue, 1, kMaxTimeoutMs);
    return optMs ? std::optional<unsigned long>(static_cast<unsigned long>(*optMs)) : std::nullopt;
}

// Reads the text in the form eKind names into the setting's field; false,
// and the field untouched, when it is not in that form.
bool ReadInto(CSettingValues& values, const CSettingField& field, ESettingKind eKind, const std::string& strValue)
{
    // std::visit picks the overload by the type of the member pointer, so a new type in
    // CSettingField does not compile until it has a reader here. eKind matters only to the
    // time-out overload, whose text can be written in two ways.
    struct CReader {
        CSettingValues& values;
        ESettingKind eKind;
        const std::string& strValue;

        bool operator()(std::optional<CHostPort> CSettingValues::*pField) const
        {
            std::optional<CHostPort> optAddress = ParseHostPort(strValue);
            const bool bRead = optAddress.has_value();
            if (bRead) {
                values.*pField = std::move(optAddress);
            }
            return bRead;
        }
        bool operator()(std::optional<unsigned long> CSettingValues::*pField) const
        {
            const std::optional<unsigned long> optMs = ParseTimeout(eKind, strValue);
            if (optMs) {
                values.*pField = optMs;
            }
            return optMs.has_value();
        }
        bool operator()(std::string CSettingValues::*pField) const
        {
            if (!strValue.empty()) {
                values.*pField = strValue;
            }
            return !strValue.empty();
        }
    };
    return std::visit(CReader{values, eKind, strValue}, field);
}

}  // namespace

std::optional<std::string> GivenValue(const CSettingInfo& info,
                                      const std::map<std::string, std::string>& mapOptionValues)
{
    // The map is keyed by the variable's name, for options too. A given option ends the search
    // even when it is empty, so an empty --memory-log becomes an error later and does not fall
    // back to SHD_MEMORY_LOG.
    const auto it = mapOptionValues.find(info.pszVariable);
    if (it != mapOptionValues.end()) {
        return it->second;
    }
    // Read at start, before any thread runs.
    const char* pszValue = std::getenv(info.pszVariable);  // NOLINT(concurrency-mt-unsafe)
    if (pszValue != nullptr && *pszValue != '\0') {
        return std::string(pszValue);
    }
    return std::nullopt;
}

const std::vector<CSettingInfo>& SettingsTable()
{
    using K = ESettingKind;
    // The default column is text for people and is not parsed. For an unset time-out the value in
    // force is the one a new port::HttpSettings holds (see ApplySettings), so a change there needs
    // the figure here changed as well. The two kinds in each row are the variable's first, then
    // the option's; swapping them for a time-out would put it wrong by a factor of 1000.
    static const std::vector<CSettingInfo> s_vecSettings = {
        {"SHD_PROXY_HOST", "--proxy-host", "Game proxy server", K::HostPort, K::HostPort,
         "the game proxy server of the room user list requests; the port, when given, follows the dotted "
         "address in the request URL",
         "none: the requests are refused, with a warning at start", &CSettingValues::optProxyHost},
        {"SHD_TEST_SERVER", "--test-server", "Test server", K::HostPort, K::HostPort,
         "the test server of the downloader suite's fixed URL", "none: a warning at start, and the downloads fail",
         &CSettingValues::optTestServer},
        {"SHD_MEMORY_LOG", "--memory-log", "Memory sub-test's log file", K::Path, K::Path,
         "the file of the memory sub-test's 1000 timings; a file that cannot be written is named in a warning on "
         "standard error, and the sub-test's verdict stands",
         DefaultMemoryLogText(), &CSettingValues::strMemoryLog},
        {"SHD_CONNECT_TIMEOUT_MS", "--connect-timeout", "Time-out of connecting", K::TimeoutMs, K::TimeoutSeconds,
         "the time-out of connecting to a server", "60000", &CSettingValues::optConnectTimeoutMs},
        {"SHD_RECEIVE_TIMEOUT_MS", "--receive-timeout", "Time-out of each wait for data", K::TimeoutMs,
         K::TimeoutSeconds, "the time-out of each wait for data from a server", "30000",
         &CSettingValues::optReceiveTimeoutMs},
        {"SHD_REQUEST_TIMEOUT_MS", "--max-time", "Deadline of one request", K::TimeoutMs, K::TimeoutSeconds,
         "the deadline of one request as a whole, from its start to the end of the answer's header block, the name "
         "look-ups of every redirect hop included, and the look-up of the game proxy server's name (which is then "
         "refused as a name that does not resolve)",
         "120000", &CSettingValues::optRequestTimeoutMs},
    };
    return s_vecSettings;
}

const char* ExpectedForm(ESettingKind eKind)
{
    // The limits in these texts are written out by hand; keep them in step with ParseHostPort,
    // kMaxTimeoutMs and ParseTimeoutSeconds.
    switch (eKind) {
    case ESettingKind::HostPort:
        return "host[:port], a host name or a dotted IPv4 address of four decimal parts from 0 to 255 without "
               "leading zeros, with an optional port from 1 to 65535";
    case ESettingKind::TimeoutMs:
        return "a time-out in milliseconds from 1 to 2147483647, digits only";
    case ESettingKind::TimeoutSeconds:
        return "a time-out in seconds from 0.001 to 2147483.647, with at most three digits after the point (2, "
               "0.5)";
    case ESettingKind::Path:
        return "a non-empty file path";
    }
    return "";
}

std::optional<unsigned long long> ParseDecimal(const std::string& strValue, unsigned long long ullMin,
                                               unsigned long long ullMax)
{
    // The port layer's parser is given the upper limit only. The lower one is checked here, which
    // is what refuses port 0.
    const std::optional<std::uint64_t> optValue = port::ParseDecimal(strValue, ullMax);
    if (!optValue || *optValue < ullMin) {
        return std::nullopt;
    }
    return *optValue;
}

std::optional<CHostPort> ParseHostPort(const std::string& strValue)
{
    // The split is at the first colon, so a second one lands in the port text and fails there:
    // "a:1:2" leaves "1:2". A text that starts with a colon has an empty host and is refused.
    const std::size_t nColon = strValue.find(':');
    CHostPort hostPort;
    hostPort.strHost = strValue.substr(0, nColon);
    if (!IsHostName(hostPort.strHost) || !IsAddressWhereNumeric(hostPort.strHost)) {
        return std::nullopt;
    }
    if (nColon != std::string::npos) {
        // The minimum of 1 keeps 0 free to mean "no port given" in nPort.
        const std::optional<unsigned long long> optPort = ParseDecimal(strValue.substr(nColon + 1), 1, 65535);
        if (!optPort) {
            return std::nullopt;
        }
        hostPort.nPort = static_cast<std::uint16_t>(*optPort);
    }
    return hostPort;
}

std::optional<unsigned long> ParseTimeoutSeconds(const std::string& strValue)
{
    const std::size_t nPoint = strValue.find('.');
    const std::string strWhole = strValue.substr(0, nPoint);
    const std::string strFraction = nPoint == std::string::npos ? std::string() : strValue.substr(nPoint + 1);
    // Either side of the point may be empty, but not both: "1." and ".25" pass, "." does not. A
    // second point ends up in the fraction and fails the digit check, and "0.5000" is refused for
    // its length although its value would fit.
    if ((strWhole.empty() && strFraction.empty()) || strFraction.size() > 3 ||
        (!strFraction.empty() && !IsDigits(strFraction))) {
        return std::nullopt;
    }
    std::optional<unsigned long long> optSeconds = 0;
    if (!strWhole.empty()) {
        // Capped at 2147483 seconds, so that the multiplication by 1000 below cannot overflow.
        optSeconds = ParseDecimal(strWhole, 0, kMaxTimeoutMs / 1000);
    }
    if (!optSeconds) {
        return std::nullopt;
    }
    unsigned long long ullMs = *optSeconds * 1000;
    if (!strFraction.empty()) {
        // Padding on the right makes the fraction thousandths: "5" becomes "500", "05" becomes
        // "050", and "2.5" comes to 2000 + 500 = 2500. The result is used unchecked because the
        // fraction is known to be one to three digits here.
        ullMs += *ParseDecimal((strFraction + "00").substr(0, 3), 0, 999);
    }
    // Checked on the sum, as each part can pass alone: "0.000" comes to 0, and "2147483.648" is
    // one millisecond too many.
    if (ullMs < 1 || ullMs > kMaxTimeoutMs) {
        return std::nullopt;
    }
    return static_cast<unsigned long>(ullMs);
}

bool IsWellFormed(ESettingKind eKind, const std::string& strValue)
{
    // Uses the same parsers as ReadInto, so a value accepted here is also one that ReadSettings
    // takes.
    switch (eKind) {
    case ESettingKind::HostPort:
        return ParseHostPort(strValue).has_value();
    case ESettingKind::TimeoutMs:
    case ESettingKind::TimeoutSeconds:
        return ParseTimeout(eKind, strValue).has_value();
    case ESettingKind::Path:
        return !strValue.empty();
    }
    return false;
}

std::string HostPortText(const CHostPort& address)
{
    return address.nPort != 0 ? address.strHost + ":" + std::to_string(address.nPort) : address.strHost;
}

CSettingsRead ReadSettings(const std::map<std::string, std::string>& mapOptionValues)
{
    CSettingsRead read;
    // Set before the loop, since ReadInto leaves the field alone when no path is given or the path
    // is empty.
    read.values.strMemoryLog = DefaultMemoryLog();
    for (const CSettingInfo& info : SettingsTable()) {
        // An option given on the command line must hold a value, even an
        // empty one; GivenValue hands it over as it is.
        const std::optional<std::string> optValue = GivenValue(info, mapOptionValues);
        // GivenValue does not say where the text came from, so that is looked up again: it decides
        // the unit. "--connect-timeout 2" means 2000 ms, SHD_CONNECT_TIMEOUT_MS=2 means 2 ms.
        const bool bOption = mapOptionValues.count(info.pszVariable) > 0;
        const ESettingKind eKind = bOption ? info.eOptionKind : info.eKind;
        // The loop goes on after a bad value, so one run reports all of them.
        if (optValue && !ReadInto(read.values, info.field, eKind, *optValue)) {
            read.vecErrors.push_back(Describe(bOption ? info.pszOption : info.pszVariable, *optValue, eKind));
        }
    }
    return read;
}

void ApplySettings(const CSettingValues& values)
{
    // A new HttpSettings brings the default time-outs, and value_or keeps each one that was not
    // set.
    port::HttpSettings http;
    http.dwConnectTimeoutMs = static_cast<DWORD>(values.optConnectTimeoutMs.value_or(http.dwConnectTimeoutMs));
    http.dwReceiveTimeoutMs = static_cast<DWORD>(values.optReceiveTimeoutMs.value_or(http.dwReceiveTimeoutMs));
    http.dwRequestTimeoutMs = static_cast<DWORD>(values.optRequestTimeoutMs.value_or(http.dwRequestTimeoutMs));
    port::SetHttpSettings(http);
}

CSuiteSettings SuiteSettingsOf(const CSettingValues& values)
{
    CSuiteSettings settings;
    if (values.optTestServer) {
        settings.strTestServer = crt::FromUtf8(HostPortText(*values.optTestServer));
    }
    settings.strMemoryLog = crt::FromUtf8(values.strMemoryLog);
    if (values.optProxyHost) {
        // The test server is handed over as one text, the proxy as host and port apart; a port of
        // 0 becomes an empty text, not "0".
        const std::uint16_t nPort = values.optProxyHost->nPort;
        settings.proxy = CProxyServer{values.optProxyHost->strHost, nPort != 0 ? std::to_string(nPort) : ""};
    }
    return settings;
}

}  // namespace shdapp
