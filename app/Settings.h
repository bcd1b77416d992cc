// The program's settings: what each accepts, checked in one place for the
// environment and for the command-line options of the same meaning.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace shdapp {

enum class ESettingKind { HostPort, TimeoutMs, Path };

struct CSettingInfo {
    const char* pszVariable;  // the environment variable the code reads
    const char* pszOption;    // the option of the same meaning, or null
    ESettingKind eKind;
};

// Every setting the program reads, in the order they are checked.
const std::vector<CSettingInfo>& SettingsTable();

// What a value of this kind must look like, for messages and the usage text.
const char* ExpectedForm(ESettingKind eKind);

// True when the value is acceptable for its kind.
bool IsWellFormed(ESettingKind eKind, const std::string& strValue);

// Control characters as visible escapes (\x1B), so that a value quoted in a
// message stays on one line and leaves the terminal alone.
std::string EscapeControls(const std::string& strUtf8);

// Checks every setting: an option's value where the option was given
// (mapOptionValues: variable name -> value), otherwise the environment's,
// where it is set and not empty. Returns one message line (no line end) per
// malformed value, naming the setting, the value and what is expected.
std::vector<std::string> CheckSettings(const std::map<std::string, std::string>& mapOptionValues);

// Puts the options' values into the environment, where the code that uses
// each setting reads it.
void ApplySettings(const std::map<std::string, std::string>& mapOptionValues);

}  // namespace shdapp
