// The program's settings: what each accepts, checked in one place for the
// environment and for the command-line options of the same meaning.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SuiteSettings.h"

namespace shdapp {

enum class ESettingKind { HostPort, TimeoutMs, Path };

// The one description of each setting: --help prints it, the manual page is
// made from --help, and the README quotes it.
struct CSettingInfo {
    const char* pszVariable;  // the environment variable the code reads
    const char* pszOption;    // the option of the same meaning, or null
    ESettingKind eKind;
    const char* pszMeaning;  // what it sets, a sentence without its full stop
    const char* pszDefault;  // what holds while it is unset
};

// Every setting the program reads, in the order they are checked.
const std::vector<CSettingInfo>& SettingsTable();

// What a value of this kind must look like, for messages and the usage text.
const char* ExpectedForm(ESettingKind eKind);

// True when the value is acceptable for its kind.
bool IsWellFormed(ESettingKind eKind, const std::string& strValue);

// A whole number written in decimal digits only, from nMin to nMax: "010"
// is ten, "0x10" and "+1" are refused, as the help text says.
std::optional<unsigned long long> ParseDecimal(const std::string& strValue, unsigned long long ullMin,
                                               unsigned long long ullMax);

struct CHostPort {
    std::string strHost;      // a host name or dotted IPv4 address
    std::uint16_t nPort = 0;  // 0: none given
};

// The one reading of "host[:port]": labels of letters, digits, hyphens and
// underscores (the resolver takes them) separated by single dots, and an
// optional port from 1 to 65535. A host whose last label is a number must be
// a dotted IPv4 address of four decimal parts without leading zeros.
std::optional<CHostPort> ParseHostPort(const std::string& strValue);

// Checks every setting: an option's value where the option was given
// (mapOptionValues: variable name -> value), otherwise the environment's,
// where it is set and not empty. Returns one message line (no line end) per
// malformed value, naming the setting, the value and what is expected.
std::vector<std::string> CheckSettings(const std::map<std::string, std::string>& mapOptionValues);

// Every setting's value once it has been checked: an option's where it was
// given, else the environment's, else the default.
struct CSettingValues {
    std::optional<CHostPort> optProxyHost;
    std::optional<CHostPort> optTestServer;
    std::string strMemoryLog;  // unless set, port::DriveRootFile("test.txt")
    std::optional<unsigned long> optConnectTimeoutMs;
    std::optional<unsigned long> optReceiveTimeoutMs;
    std::optional<unsigned long> optRequestTimeoutMs;
};

// Call after CheckSettings has found nothing wrong.
CSettingValues ResolveSettings(const std::map<std::string, std::string>& mapOptionValues);

// Hands the port layer's HTTP calls their time-outs.
void ApplySettings(const CSettingValues& values);

// What each test case is made with (see CreateTestCase).
CSuiteSettings SuiteSettingsOf(const CSettingValues& values);

}  // namespace shdapp
