// The system and the machine a run went on. The version comes from ntdll's
// RtlGetVersion: GetVersionEx tells a program without a compatibility
// manifest the version of Windows 8 whatever it runs on.
#include <string>

#include "port/crt.h"
#include "port/system.h"
#include "port/windows.h"

namespace port {

namespace {
using RtlGetVersionCall = LONG(WINAPI*)(OSVERSIONINFOW*);

const char* MachineName(WORD wArchitecture)
{
    switch (wArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
        return "x64";
    case PROCESSOR_ARCHITECTURE_INTEL:
        return "x86";
    case PROCESSOR_ARCHITECTURE_ARM64:
        return "arm64";
    default:
        return "unknown machine";
    }
}
}  // namespace

std::string SystemDescription()
{
    std::string strText = "Windows";
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    HMODULE hNtdll = ::GetModuleHandleW(L"ntdll.dll");
    // The documented way to reach a function of a loaded module by name.
    auto pfnGetVersion = hNtdll != nullptr ? reinterpret_cast<RtlGetVersionCall>(  // NOLINT
                                                 reinterpret_cast<void*>(::GetProcAddress(hNtdll, "RtlGetVersion")))
                                           : nullptr;
    if (pfnGetVersion != nullptr && pfnGetVersion(&info) == 0) {
        strText += " " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
                   std::to_string(info.dwBuildNumber);
    }
    SYSTEM_INFO system{};
    ::GetNativeSystemInfo(&system);
    return strText + " " + MachineName(system.wProcessorArchitecture);
}

std::string HostName()
{
    wchar_t szName[256] = L"";
    DWORD dwSize = sizeof(szName) / sizeof(szName[0]);
    if (::GetComputerNameExW(ComputerNameDnsHostname, szName, &dwSize) == FALSE) {
        return std::string();
    }
    return crt::ToUtf8(std::wstring(szName, dwSize));
}

}  // namespace port
