// The program's settings: what each accepts, read once, in one place, from
// the command-line option or the environment variable of the same meaning,
// into typed values that the rest of the program takes as they are.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "SuiteSettings.h"

namespace shdapp {

// How a setting's text is written. A time-out's variable counts
// milliseconds; its option counts seconds with a fraction, as curl's do.
enum class ESettingKind { HostPort, TimeoutMs, TimeoutSeconds, Path };

struct CHostPort {
    std::string strHost;      // a host name or dotted IPv4 address
    std::uint16_t nPort = 0;  // 0: none given
};

// The one text of an address, as the request URL and the picture's title
// name it: "host" or "host:port".
std::string HostPortText(const CHostPort& address);

// Every setting's value once it has been read: an option's where it was
// given, else the environment's, else the default (unset, or the memory
// log's place).
struct CSettingValues {
    std::optional<CHostPort> optProxyHost;
    std::optional<CHostPort> optTestServer;
    std::string strMemoryLog;  // unless set, port::DriveRootFile("test.txt")
    std::optional<unsigned long> optConnectTimeoutMs;
    std::optional<unsigned long> optReceiveTimeoutMs;
    std::optional<unsigned long> optRequestTimeoutMs;
};

// Where a setting's value lands: its field, whose type says how the text is
// read (an address, a time-out, a path).
using CSettingField = std::variant<std::optional<CHostPort> CSettingValues::*,
                                   std::optional<unsigned long> CSettingValues::*, std::string CSettingValues::*>;

// The one description of each setting: --help prints it, the manual page is
// made from --help, and the README quotes it.
struct CSettingInfo {
    const char* pszVariable;   // the environment variable the code reads
    const char* pszOption;     // the option of the same meaning
    const char* pszSummary;    // the option's help, before "as VARIABLE"
    ESettingKind eKind;        // how the variable is written
    ESettingKind eOptionKind;  // how the option is written
    const char* pszMeaning;    // what it sets, a sentence without its full stop
    const char* pszDefault;    // what holds while it is unset
    CSettingField field;
};

// Every setting the program reads, in the order they are checked.
const std::vector<CSettingInfo>& SettingsTable();

// The option's value where it was given (mapOptionValues: variable name ->
// the option's text), else the environment's where it is set and not empty:
// an empty variable counts as unset, as the code that reads it treats it.
std::optional<std::string> GivenValue(const CSettingInfo& info,
                                      const std::map<std::string, std::string>& mapOptionValues);

// What a value of this kind must look like, for messages and the usage text.
const char* ExpectedForm(ESettingKind eKind);

// True when the value is acceptable for its kind.
bool IsWellFormed(ESettingKind eKind, const std::string& strValue);

// A whole number written in decimal digits only, from nMin to nMax: "010"
// is ten, "0x10" and "+1" are refused, as the help text says.
std::optional<unsigned long long> ParseDecimal(const std::string& strValue, unsigned long long ullMin,
                                               unsigned long long ullMax);

// The one reading of "host[:port]": labels of letters, digits, hyphens and
// underscores (the resolver takes them) separated by single dots, and an
// optional port from 1 to 65535. A host whose last label is a number must be
// a dotted IPv4 address of four decimal parts without leading zeros.
std::optional<CHostPort> ParseHostPort(const std::string& strValue);

// A time-out in seconds as curl's options take it, "2", "0.5", ".25", "1.":
// decimal digits with at most three after the point, so that it is a whole
// number of milliseconds, from 1 ms to the largest the variables take.
std::optional<unsigned long> ParseTimeoutSeconds(const std::string& strValue);

struct CSettingsRead {
    CSettingValues values;
    // One message line (no line end) per malformed value, naming the option
    // or variable, the value and what is expected; empty when all is well.
    std::vector<std::string> vecErrors;
};

// Reads every setting once: an option's value where the option was given
// (mapOptionValues: variable name -> the option's text), otherwise the
// environment's, where it is set and not empty.
CSettingsRead ReadSettings(const std::map<std::string, std::string>& mapOptionValues);

// Hands the port layer's HTTP calls their time-outs.
void ApplySettings(const CSettingValues& values);

// What each test case is made with (see CreateTestCase).
CSuiteSettings SuiteSettingsOf(const CSettingValues& values);

}  // namespace shdapp
