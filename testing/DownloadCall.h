// One request made through the HTTP calls the way the downloader makes them,
// and a header query the way it asks, for the tests of the layer's contract
// on either system.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include "ScriptedHttpServer.h"
#include "TestSupport.h"
#include "port/http_hooks.h"
#include "port/http_settings.h"
#include "port/internet_handle.h"
#include "port/sync.h"
#include "port/wininet.h"

namespace shdtest {

// Crack with ICU_ESCAPE into 256-character buffers, open as "Orvantel",
// connect, open "Get", send.
struct CDownloadCall {
    CInternetHandle m_session;
    CInternetHandle m_connect;
    CInternetHandle m_request;
    HINTERNET m_hRequest = nullptr;
    BOOL m_bSent = FALSE;
    DWORD m_dwError = 0;

    explicit CDownloadCall(const std::string& url, DWORD accessType = INTERNET_OPEN_TYPE_PRECONFIG)
    {
        wchar_t host[256] = {};
        wchar_t path[256] = {};
        URL_COMPONENTSW uc{};
        uc.dwStructSize = sizeof uc;
        uc.lpszHostName = host;
        uc.dwHostNameLength = 256;
        uc.lpszUrlPath = path;
        uc.dwUrlPathLength = 256;
        std::wstring wideUrl = Wide(url);
        if (!InternetCrackUrlW(wideUrl.c_str(), 0, ICU_ESCAPE, &uc)) {
            m_dwError = GetLastError();
            return;
        }
        m_session.Reset(InternetOpenW(L"Orvantel", accessType, nullptr, nullptr, 0));
        m_connect.Reset(
            InternetConnectW(m_session.Get(), host, uc.nPort, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
        m_request.Reset(HttpOpenRequestW(m_connect.Get(), L"Get", path, nullptr, nullptr, nullptr, 0, 0));
        m_hRequest = m_request.Get();
        if (m_hRequest == nullptr) {
            m_dwError = GetLastError();
            return;
        }
        m_bSent = port::SendHttpRequest(m_session.Get(), m_connect.Get(), m_request);
        m_hRequest = m_request.Get();
        if (!m_bSent) {
            m_dwError = GetLastError();
        }
    }
};

struct QueryResult {
    BOOL ok;
    DWORD error;
    std::wstring value;
    DWORD length;
};

// HttpQueryInfoW as the downloader once called it: the name in a
// 256-wchar_t buffer, a length of 256 bytes. Guard characters after the
// buffer catch overruns.
inline QueryResult QueryHeader(HINTERNET request, const std::wstring& name, DWORD* index = nullptr, DWORD bytes = 256)
{
    std::vector<wchar_t> buffer(bytes / 2 + 16, L'#');
    std::fill(buffer.begin(), buffer.begin() + bytes / 2, L'\0');
    name.copy(buffer.data(), name.size());
    DWORD length = bytes;
    QueryResult r{};
    r.ok = HttpQueryInfoW(request, HTTP_QUERY_CUSTOM, buffer.data(), &length, index);
    r.error = r.ok ? 0 : GetLastError();
    r.length = length;
    if (r.ok) {
        r.value = buffer.data();
    }
    for (std::size_t i = bytes / 2; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], L'#') << "written past the buffer";
    }
    return r;
}

// The fixture of the tests that make such calls against the scripted server.
class CHttpCallTest : public testing::Test {
protected:
    // Generous: these tests are not about time-outs, and must not fail on a
    // busy machine.
    void SetUp() override
    {
        // The machine's proxy settings must not decide where a request goes.
        for (const char* name : kProxyVariables) {
            SetEnv(name, "");
        }
        port::SetHttpSettings({5000, 10000});
    }
    // Time-outs, resolver and proxy settings are process-wide.
    void TearDown() override
    {
        port::SetHttpSettings({});
        port::testhooks::SetResolver(nullptr);
        port::testhooks::FailLookupThreadStarts(false);
    }
    static constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"};
    CScopedEnv m_env{{std::begin(kProxyVariables), std::end(kProxyVariables)}};
    ScriptedHttpServer m_server;
};

}  // namespace shdtest
