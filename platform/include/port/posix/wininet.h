// The POSIX part of port/wininet.h: the HTTP client calls, on the layer's own
// sockets. Connect and open make no network traffic; HttpSendRequestW
// connects, sends, reads the status line and headers (never the body) and
// returns. Failures set GetLastError to the original codes.
#pragma once

#include "port/types.h"

using HINTERNET = void*;
using INTERNET_PORT = WORD;

constexpr DWORD ICU_ESCAPE = 0x80000000;
constexpr DWORD ICU_DECODE = 0x10000000;

constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;
constexpr DWORD INTERNET_SERVICE_HTTP = 3;
constexpr INTERNET_PORT INTERNET_INVALID_PORT_NUMBER = 0;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;

constexpr DWORD HTTP_QUERY_CUSTOM = 65535;
constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD HTTP_QUERY_STATUS_TEXT = 20;
constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000;

constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
constexpr DWORD ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
constexpr DWORD ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;
constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_HTTP_REDIRECT_FAILED = 12156;

enum INTERNET_SCHEME {
    INTERNET_SCHEME_UNKNOWN = -1,
    INTERNET_SCHEME_DEFAULT = 0,
    INTERNET_SCHEME_HTTP = 3,
    INTERNET_SCHEME_HTTPS = 4
};

struct URL_COMPONENTSW {
    DWORD dwStructSize;
    LPWSTR lpszScheme;
    DWORD dwSchemeLength;
    INTERNET_SCHEME nScheme;
    LPWSTR lpszHostName;
    DWORD dwHostNameLength;
    INTERNET_PORT nPort;
    LPWSTR lpszUserName;
    DWORD dwUserNameLength;
    LPWSTR lpszPassword;
    DWORD dwPasswordLength;
    LPWSTR lpszUrlPath;
    DWORD dwUrlPathLength;
    LPWSTR lpszExtraInfo;
    DWORD dwExtraInfoLength;
};

// A component is asked for with a buffer and its length in characters
// (terminator included); a part that does not fit fails the call with
// ERROR_INSUFFICIENT_BUFFER and nothing is written. A null buffer with a
// non-zero length asks for a pointer into the URL (not with ICU_ESCAPE).
// Without lpszExtraInfo the path keeps the query. ICU_ESCAPE decodes %XX in
// path and query into U+00XX, the byte through the layer's code page.
// Only http and https are recognised (else 12006); no host, a bad port or a
// character that cannot stand in a host name gives 12005.
BOOL InternetCrackUrlW(LPCWSTR lpszUrl, DWORD dwUrlLength, DWORD dwFlags, URL_COMPONENTSW* lpUrlComponents);
HINTERNET InternetOpenW(LPCWSTR lpszAgent, DWORD dwAccessType, LPCWSTR lpszProxy, LPCWSTR lpszProxyBypass,
                        DWORD dwFlags);
HINTERNET InternetConnectW(HINTERNET hInternet, LPCWSTR lpszServerName, INTERNET_PORT nServerPort, LPCWSTR lpszUserName,
                           LPCWSTR lpszPassword, DWORD dwService, DWORD dwFlags, DWORD_PTR dwContext);
HINTERNET HttpOpenRequestW(HINTERNET hConnect, LPCWSTR lpszVerb, LPCWSTR lpszObjectName, LPCWSTR lpszVersion,
                           LPCWSTR lpszReferrer, LPCWSTR* lplpszAcceptTypes, DWORD dwFlags, DWORD_PTR dwContext);
// Redirects are followed (at most 10; one that cannot be followed fails with
// ERROR_HTTP_REDIRECT_FAILED) and the final answer's headers are kept. The
// receive time-out bounds each wait for data, not the whole answer. A header
// block over 256 KiB, or bytes that are not HTTP, fail with 12152; a peer that
// closes or resets before the header block ends, with 12030.
BOOL HttpSendRequestW(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength, LPVOID lpOptional,
                      DWORD dwOptionalLength);
// HTTP_QUERY_CUSTOM: the buffer holds the header name on entry and its value
// on return. *lpdwBufferLength counts bytes of 2-byte characters, as the
// original platform counted them: 256 means room for 127 characters and the
// terminator (the caller's buffer must hold that many wchar_t). One wide
// character per header byte. A value that does not fit fails with
// ERROR_INSUFFICIENT_BUFFER and sets the bytes needed; success sets the value's
// length in bytes (terminator excluded) and advances *lpdwIndex.
// HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER: the final answer's status
// as a DWORD (*lpdwBufferLength at least 4; an answer that was only an
// interim 101 reports 101); before an answer has come, fails with 12019.
// HTTP_QUERY_STATUS_TEXT: the final answer's reason phrase, one wide
// character per byte and counted as HTTP_QUERY_CUSTOM counts.
BOOL HttpQueryInfoW(HINTERNET hRequest, DWORD dwInfoLevel, LPVOID lpBuffer, LPDWORD lpdwBufferLength,
                    LPDWORD lpdwIndex);
// A parent may be closed before its children, which stay usable.
BOOL InternetCloseHandle(HINTERNET hInternet);
