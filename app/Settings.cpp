#include "Settings.h"

#include <cstdlib>

#include "SHDMultiTestCases.h"
#include "port/crt.h"

namespace shdapp {

namespace {

bool IsDigits(const std::string& str)
{
    return !str.empty() && str.find_first_not_of("0123456789") == std::string::npos;
}

// Digits only, without overflowing on long runs of them.
bool InRange(const std::string& strDigits, unsigned long long ullMin, unsigned long long ullMax)
{
    if (!IsDigits(strDigits)) {
        return false;
    }
    unsigned long long ullValue = 0;
    for (char c : strDigits) {
        ullValue = ullValue * 10 + static_cast<unsigned>(c - '0');
        if (ullValue > ullMax) {
            return false;
        }
    }
    return ullValue >= ullMin;
}

bool IsLabelChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A host name or a dotted IPv4 address: labels of letters, digits and
// hyphens, separated by single dots.
bool IsHostName(const std::string& strHost)
{
    if (strHost.empty() || strHost.size() > 253) {
        return false;
    }
    std::size_t nStart = 0;
    while (true) {
        const std::size_t nDot = strHost.find('.', nStart);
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

bool IsHostPort(const std::string& strValue)
{
    const std::size_t nColon = strValue.find(':');
    if (!IsHostName(strValue.substr(0, nColon))) {
        return false;
    }
    return nColon == std::string::npos || InRange(strValue.substr(nColon + 1), 1, 65535);
}

std::string Describe(const std::string& strSource, const std::string& strValue, ESettingKind eKind)
{
    return "shd-harness: " + strSource + " is \"" + EscapeControls(strValue) + "\": expected " + ExpectedForm(eKind);
}

}  // namespace

const std::vector<CSettingInfo>& SettingsTable()
{
    static const std::vector<CSettingInfo> s_vecSettings = {
        {"SHD_PROXY_HOST", "--proxy-host", ESettingKind::HostPort},
        {"SHD_TEST_SERVER", "--test-server", ESettingKind::HostPort},
        {"SHD_MEMORY_LOG", "--memory-log", ESettingKind::Path},
        {"SHD_CONNECT_TIMEOUT_MS", nullptr, ESettingKind::TimeoutMs},
        {"SHD_RECEIVE_TIMEOUT_MS", nullptr, ESettingKind::TimeoutMs},
        {"SHD_REQUEST_TIMEOUT_MS", nullptr, ESettingKind::TimeoutMs},
    };
    return s_vecSettings;
}

const char* ExpectedForm(ESettingKind eKind)
{
    switch (eKind) {
    case ESettingKind::HostPort:
        return "host[:port], a host name or dotted IPv4 address with an optional port from 1 to 65535";
    case ESettingKind::TimeoutMs:
        return "a time-out in milliseconds from 1 to 2147483647, digits only";
    case ESettingKind::Path:
        return "a non-empty file path";
    }
    return "";
}

bool IsWellFormed(ESettingKind eKind, const std::string& strValue)
{
    switch (eKind) {
    case ESettingKind::HostPort:
        return IsHostPort(strValue);
    case ESettingKind::TimeoutMs:
        return InRange(strValue, 1, 2147483647);
    case ESettingKind::Path:
        return !strValue.empty();
    }
    return false;
}

std::string EscapeControls(const std::string& strUtf8)
{
    const std::wstring strWide = crt::FromUtf8(strUtf8);
    std::wstring strOut;
    for (wchar_t ch : strWide) {
        if ((ch < 0x20 && ch != L'\t') || (ch >= 0x7F && ch <= 0x9F)) {
            strOut += crt::format(L"\\x%02X", static_cast<unsigned>(ch));
        } else {
            strOut += ch;
        }
    }
    return crt::ToUtf8(strOut);
}

std::vector<std::string> CheckSettings(const std::map<std::string, std::string>& mapOptionValues)
{
    std::vector<std::string> vecErrors;
    for (const CSettingInfo& info : SettingsTable()) {
        const auto it = mapOptionValues.find(info.pszVariable);
        if (it != mapOptionValues.end()) {
            // An option given on the command line must hold a value, even an empty one.
            if (!IsWellFormed(info.eKind, it->second)) {
                vecErrors.push_back(Describe(info.pszOption, it->second, info.eKind));
            }
            continue;
        }
        // An empty variable counts as unset, as the code that reads it treats it.
        const char* pszValue = std::getenv(info.pszVariable);
        if (pszValue != nullptr && *pszValue != '\0' && !IsWellFormed(info.eKind, pszValue)) {
            vecErrors.push_back(Describe(info.pszVariable, pszValue, info.eKind));
        }
    }
    return vecErrors;
}

void ApplySettings(const std::map<std::string, std::string>& mapOptionValues)
{
    for (const auto& [strVariable, strValue] : mapOptionValues) {
        crt::_wputenv_s(crt::FromUtf8(strVariable).c_str(), crt::FromUtf8(strValue).c_str());
    }
    // The test URL was made from the environment at start-up.
    ReloadTestURL();
}

}  // namespace shdapp
