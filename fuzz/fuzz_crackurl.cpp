// URL cracking as the download worker does it, on any text: ICU_ESCAPE into
// host and path buffers of 256 characters, then the connect and open calls
// that take the cracked parts (neither makes network traffic).
//
// Input: the first byte picks how the rest becomes wide text (odd: one
// character per byte; even: decoded as UTF-8, so that characters beyond
// U+00FF appear too); the rest is the URL.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "HttpInternal.h"
#include "InternetHandles.h"
#include "port/codepage.h"
#include "port/sync.h"
#include "port/wininet.h"

namespace {

constexpr DWORD kPartChars = 256;  // the download worker's buffers
constexpr wchar_t kUntouched = 0x2603;

std::wstring ToWide(const std::uint8_t* data, std::size_t size, bool perByte)
{
    if (size == 0) {
        return std::wstring();
    }
    if (perByte) {
        return std::wstring(data, data + size);
    }
    const char* bytes = reinterpret_cast<const char*>(data);
    int chars = MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(size), nullptr, 0);
    FUZZ_CHECK(chars > 0);
    std::wstring text(static_cast<std::size_t>(chars), L'\0');
    FUZZ_CHECK(MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(size), text.data(), chars) == chars);
    return text;
}

bool IsHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool Within(const wchar_t* part, DWORD length, const std::wstring& url)
{
    const wchar_t* begin = url.c_str();
    return part >= begin && part + length <= begin + url.size();
}

// What goes into the request line: nothing that could end it, split it or
// cut the target short.
void CheckTarget(const std::string& target)
{
    FUZZ_CHECK(!target.empty() && target[0] == '/');
    for (std::size_t i = 0; i < target.size(); ++i) {
        auto b = static_cast<unsigned char>(target[i]);
        FUZZ_CHECK(b > 0x20 && b < 0x7F && b != '#');
        if (b == '%') {
            FUZZ_CHECK(i + 2 < target.size() && IsHex(target[i + 1]) && IsHex(target[i + 2]));
        }
    }
}

HINTERNET Session()
{
    static HINTERNET session = InternetOpenW(L"Orvantel", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    return session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::wstring url = ToWide(data + 1, size - 1, (data[0] & 1) != 0);

    // Exactly the worker's buffers: ASan sees a write past either one.
    auto host = std::make_unique<wchar_t[]>(kPartChars);
    auto path = std::make_unique<wchar_t[]>(kPartChars);
    std::fill_n(host.get(), kPartChars, kUntouched);
    std::fill_n(path.get(), kPartChars, kUntouched);
    URL_COMPONENTSW uc{};
    uc.dwStructSize = sizeof uc;
    uc.lpszHostName = host.get();
    uc.dwHostNameLength = kPartChars;
    uc.lpszUrlPath = path.get();
    uc.dwUrlPathLength = kPartChars;
    const BOOL cracked = InternetCrackUrlW(url.c_str(), 0, ICU_ESCAPE, &uc);
    const DWORD error = cracked ? 0 : GetLastError();

    // The same URL by pointers into it, undecoded: no buffer limits the parts.
    URL_COMPONENTSW raw{};
    raw.dwStructSize = sizeof raw;
    raw.dwHostNameLength = 1;
    raw.dwUrlPathLength = 1;
    const BOOL rawCracked = InternetCrackUrlW(url.c_str(), 0, 0, &raw);
    const DWORD rawError = rawCracked ? 0 : GetLastError();

    // Parts not asked for are never filled in.
    for (const URL_COMPONENTSW* record : {&uc, &raw}) {
        FUZZ_CHECK(record->lpszScheme == nullptr && record->dwSchemeLength == 0);
        FUZZ_CHECK(record->lpszUserName == nullptr && record->dwUserNameLength == 0);
        FUZZ_CHECK(record->lpszPassword == nullptr && record->dwPasswordLength == 0);
        FUZZ_CHECK(record->lpszExtraInfo == nullptr && record->dwExtraInfoLength == 0);
    }

    if (!cracked) {
        FUZZ_CHECK(error == ERROR_INTERNET_INVALID_URL || error == ERROR_INTERNET_UNRECOGNIZED_SCHEME ||
                   error == ERROR_INSUFFICIENT_BUFFER);
        // A failed call leaves the caller's record and buffers as they were.
        FUZZ_CHECK(uc.lpszHostName == host.get() && uc.dwHostNameLength == kPartChars);
        FUZZ_CHECK(uc.lpszUrlPath == path.get() && uc.dwUrlPathLength == kPartChars);
        FUZZ_CHECK(std::all_of(host.get(), host.get() + kPartChars, [](wchar_t c) { return c == kUntouched; }));
        FUZZ_CHECK(std::all_of(path.get(), path.get() + kPartChars, [](wchar_t c) { return c == kUntouched; }));
        if (error == ERROR_INSUFFICIENT_BUFFER) {
            // Only a part too long for its buffer; undecoded text is never shorter.
            FUZZ_CHECK(rawCracked);
            FUZZ_CHECK(raw.dwHostNameLength >= kPartChars || raw.dwUrlPathLength >= kPartChars);
        } else {
            FUZZ_CHECK(!rawCracked && rawError == error);
        }
        return 0;
    }

    FUZZ_CHECK(uc.nScheme == INTERNET_SCHEME_HTTP || uc.nScheme == INTERNET_SCHEME_HTTPS);
    FUZZ_CHECK(uc.nPort != 0);
    FUZZ_CHECK(uc.dwHostNameLength > 0 && uc.dwHostNameLength < kPartChars);
    FUZZ_CHECK(uc.dwUrlPathLength < kPartChars);
    FUZZ_CHECK(host[uc.dwHostNameLength] == L'\0' && path[uc.dwUrlPathLength] == L'\0');
    FUZZ_CHECK(std::wcslen(host.get()) == uc.dwHostNameLength);
    for (DWORD i = 0; i < uc.dwHostNameLength; ++i) {
        FUZZ_CHECK(port::detail::IsValidHostChar(host[i]));
    }
    // Nothing is written past the terminators.
    FUZZ_CHECK(std::all_of(host.get() + uc.dwHostNameLength + 1, host.get() + kPartChars,
                           [](wchar_t c) { return c == kUntouched; }));
    FUZZ_CHECK(std::all_of(path.get() + uc.dwUrlPathLength + 1, path.get() + kPartChars,
                           [](wchar_t c) { return c == kUntouched; }));

    // Both ways of asking see the same URL.
    FUZZ_CHECK(rawCracked);
    FUZZ_CHECK(raw.nScheme == uc.nScheme && raw.nPort == uc.nPort);
    FUZZ_CHECK(Within(raw.lpszHostName, raw.dwHostNameLength, url) &&
               Within(raw.lpszUrlPath, raw.dwUrlPathLength, url));
    FUZZ_CHECK(std::wstring(raw.lpszHostName, raw.dwHostNameLength) == host.get());
    FUZZ_CHECK(raw.dwUrlPathLength >= uc.dwUrlPathLength);

    // The worker goes on with the cracked parts: the host is one that connect
    // takes, and the path cannot break the request line.
    HINTERNET session = Session();
    FUZZ_CHECK(session != nullptr);
    HINTERNET connect = InternetConnectW(session, host.get(), uc.nPort, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    FUZZ_CHECK(connect != nullptr);
    HINTERNET request = HttpOpenRequestW(connect, L"Get", path.get(), nullptr, nullptr, nullptr, 0, 0);
    FUZZ_CHECK(request != nullptr);
    auto object = std::static_pointer_cast<port::detail::CRequestObject>(
        port::detail::FindHandle(request, port::detail::HandleKind::kRequest));
    FUZZ_CHECK(object != nullptr);
    CheckTarget(object->m_strTarget);
    FUZZ_CHECK(InternetCloseHandle(request) && InternetCloseHandle(connect));
    return 0;
}
