// InternetCrackUrlW: splits an http or https URL into the parts its callers
// ask for.
#include <cwchar>
#include <string>
#include <string_view>

#include "HttpInternal.h"
#include "port/ascii.h"
#include "port/decimal.h"
#include "port/sync.h"
#include "port/wininet.h"

namespace port::detail {

bool IsValidHostChar(wchar_t c)
{
    if (c <= 0x20 || c == 0x7F) {
        return false;
    }
    return std::wstring_view(L"\"<>\\^`{|}%[]/?#@:").find(c) == std::wstring_view::npos;
}

}  // namespace port::detail

namespace {

bool IsAsciiAlpha(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}
bool IsAsciiDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

// %XX becomes the character U+00XX: the layer's code page maps that back to
// the byte XX when the request goes out, so escaped bytes survive the round
// trip unchanged. A '%' that starts no escape stays as it is, and so does
// "%00": decoded, the zero would end the path early for every caller that
// reads it as terminated text, silently dropping the rest of the URL.
std::wstring DecodeEscapes(std::wstring_view text)
{
    if (text.find(L'%') == std::wstring_view::npos) {
        return std::wstring(text);
    }
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'%' && i + 2 < text.size() && port::HexDigitValue(text[i + 1]) >= 0 &&
            port::HexDigitValue(text[i + 2]) >= 0 &&
            port::HexDigitValue(text[i + 1]) * 16 + port::HexDigitValue(text[i + 2]) != 0) {
            out.push_back(
                static_cast<wchar_t>(port::HexDigitValue(text[i + 1]) * 16 + port::HexDigitValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

struct Part {
    LPWSTR* pBuffer;
    DWORD* pLength;
    std::wstring_view raw;  // as it stands in the URL
    std::wstring text;      // what a copy receives
};

bool Fail(DWORD code)
{
    SetLastError(code);
    return false;
}

}  // namespace

BOOL InternetCrackUrlW(LPCWSTR lpszUrl, DWORD dwUrlLength, DWORD dwFlags, URL_COMPONENTSW* lpUrlComponents)
{
    if (lpszUrl == nullptr || lpUrlComponents == nullptr || lpUrlComponents->dwStructSize != sizeof(URL_COMPONENTSW)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::size_t urlLength = dwUrlLength == 0 ? std::wcslen(lpszUrl) : ::wcsnlen(lpszUrl, dwUrlLength);
    std::wstring_view url(lpszUrl, urlLength);

    // scheme ":" "//" authority [path] ["?" query] ["#" fragment]
    std::size_t colon = url.find(L':');
    if (colon == std::wstring_view::npos || colon == 0 || !IsAsciiAlpha(url[0])) {
        return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    }
    std::wstring_view scheme = url.substr(0, colon);
    for (wchar_t c : scheme) {
        if (!IsAsciiAlpha(c) && !IsAsciiDigit(c) && c != L'+' && c != L'-' && c != L'.') {
            return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
        }
    }
    INTERNET_SCHEME nScheme;
    INTERNET_PORT defaultPort;
    if (port::EqualsNoCaseAscii(scheme, L"http")) {
        nScheme = INTERNET_SCHEME_HTTP;
        defaultPort = INTERNET_DEFAULT_HTTP_PORT;
    } else if (port::EqualsNoCaseAscii(scheme, L"https")) {
        nScheme = INTERNET_SCHEME_HTTPS;
        defaultPort = INTERNET_DEFAULT_HTTPS_PORT;
    } else {
        return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    }

    std::wstring_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != L"//") {
        return Fail(ERROR_INTERNET_INVALID_URL);
    }
    rest.remove_prefix(2);
    std::size_t authorityEnd = rest.find_first_of(L"/?#");
    if (authorityEnd == std::wstring_view::npos) {
        authorityEnd = rest.size();
    }
    std::wstring_view authority = rest.substr(0, authorityEnd);
    std::wstring_view tail = rest.substr(authorityEnd);

    std::wstring_view userName, password;
    std::size_t at = authority.rfind(L'@');
    if (at != std::wstring_view::npos) {
        std::wstring_view userInfo = authority.substr(0, at);
        std::size_t sep = userInfo.find(L':');
        userName = userInfo.substr(0, sep);
        if (sep != std::wstring_view::npos) {
            password = userInfo.substr(sep + 1);
        }
        authority.remove_prefix(at + 1);
    }

    std::wstring_view host = authority;
    INTERNET_PORT nPort = defaultPort;
    std::size_t portSep = authority.find(L':');
    if (portSep != std::wstring_view::npos) {
        host = authority.substr(0, portSep);
        std::wstring_view portText = authority.substr(portSep + 1);
        if (!portText.empty()) {
            if (portText.size() > 5) {
                return Fail(ERROR_INTERNET_INVALID_URL);
            }
            const std::optional<std::uint64_t> optPort = port::ParseDecimal(portText, 65535);
            if (!optPort || *optPort == 0) {
                return Fail(ERROR_INTERNET_INVALID_URL);
            }
            nPort = static_cast<INTERNET_PORT>(*optPort);
        }
    }
    if (host.empty()) {
        return Fail(ERROR_INTERNET_INVALID_URL);
    }
    for (wchar_t c : host) {
        if (!port::detail::IsValidHostChar(c)) {
            return Fail(ERROR_INTERNET_INVALID_URL);
        }
    }

    // The fragment never goes to the server and is no part of the result.
    std::wstring_view beforeFragment = tail.substr(0, tail.find(L'#'));
    std::size_t queryStart = beforeFragment.find(L'?');
    std::wstring_view path = beforeFragment.substr(0, queryStart);
    std::wstring_view query = queryStart == std::wstring_view::npos ? std::wstring_view()
                                                                    : beforeFragment.substr(queryStart);

    // Without a buffer for the extra information the path keeps the query, so
    // that the request asks for exactly what the URL names.
    bool wantExtra = lpUrlComponents->lpszExtraInfo != nullptr || lpUrlComponents->dwExtraInfoLength != 0;
    std::wstring_view urlPath = wantExtra ? path : beforeFragment;
    bool decode = (dwFlags & (ICU_ESCAPE | ICU_DECODE)) != 0;

    Part parts[] = {
        {&lpUrlComponents->lpszScheme, &lpUrlComponents->dwSchemeLength, scheme, std::wstring(scheme)},
        {&lpUrlComponents->lpszHostName, &lpUrlComponents->dwHostNameLength, host, std::wstring(host)},
        {&lpUrlComponents->lpszUserName, &lpUrlComponents->dwUserNameLength, userName, std::wstring(userName)},
        {&lpUrlComponents->lpszPassword, &lpUrlComponents->dwPasswordLength, password, std::wstring(password)},
        {&lpUrlComponents->lpszUrlPath, &lpUrlComponents->dwUrlPathLength, urlPath,
         decode ? DecodeEscapes(urlPath) : std::wstring(urlPath)},
        {&lpUrlComponents->lpszExtraInfo, &lpUrlComponents->dwExtraInfoLength, query,
         decode ? DecodeEscapes(query) : std::wstring(query)},
    };

    // Check every part before writing any, so that a failed call leaves the
    // caller's record as it was.
    for (const Part& part : parts) {
        if (*part.pBuffer != nullptr && *part.pLength != 0) {
            if (part.text.size() + 1 > *part.pLength) {
                return Fail(ERROR_INSUFFICIENT_BUFFER);
            }
        } else if (*part.pBuffer == nullptr && *part.pLength != 0 && decode) {
            // A pointer into the caller's URL cannot show decoded text.
            return Fail(ERROR_INVALID_PARAMETER);
        }
    }
    for (Part& part : parts) {
        if (*part.pBuffer != nullptr && *part.pLength != 0) {
            part.text.copy(*part.pBuffer, part.text.size());
            (*part.pBuffer)[part.text.size()] = L'\0';
            *part.pLength = static_cast<DWORD>(part.text.size());
        } else if (*part.pBuffer == nullptr && *part.pLength != 0) {
            // Asked for by length alone: a pointer into the caller's URL.
            *part.pBuffer = const_cast<LPWSTR>(part.raw.data());
            *part.pLength = static_cast<DWORD>(part.raw.size());
        }
    }
    lpUrlComponents->nScheme = nScheme;
    lpUrlComponents->nPort = nPort;
    return TRUE;
}
