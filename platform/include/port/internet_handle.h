// One owner for an internet handle: it is closed exactly once, on every way
// out of the scope that opened it, so no caller writes its own sequence of
// closes. A parent may be released before its children (they stay usable).
#pragma once

#include <utility>

#include "port/wininet.h"

class CInternetHandle {
public:
    CInternetHandle() = default;
    explicit CInternetHandle(HINTERNET hHandle) : m_hHandle(hHandle) {}
    ~CInternetHandle() { Reset(); }

    CInternetHandle(const CInternetHandle&) = delete;
    CInternetHandle& operator=(const CInternetHandle&) = delete;
    CInternetHandle(CInternetHandle&& other) noexcept : m_hHandle(std::exchange(other.m_hHandle, nullptr)) {}
    CInternetHandle& operator=(CInternetHandle&& other) noexcept
    {
        if (this != &other) {
            Reset(std::exchange(other.m_hHandle, nullptr));
        }
        return *this;
    }

    HINTERNET Get() const { return m_hHandle; }
    explicit operator bool() const { return m_hHandle != nullptr; }

    // Gives the handle up without closing it: somebody else closed it.
    HINTERNET Release() { return std::exchange(m_hHandle, nullptr); }

    // Closes the handle held (if any) and takes hHandle in its place.
    void Reset(HINTERNET hHandle = nullptr)
    {
        if (m_hHandle != nullptr) {
            InternetCloseHandle(m_hHandle);
        }
        m_hHandle = hHandle;
    }

private:
    HINTERNET m_hHandle = nullptr;
};

namespace port {
// HttpSendRequestW without headers or body for hRequest, opened under
// hConnect of hSession, bounded by the layer's time-outs (port::HttpSettings):
// connect, each wait for data, and one deadline over the whole exchange, its
// redirects included; redirects are followed by the layer's rules, the same on
// both systems. A request that runs past the deadline fails with
// ERROR_INTERNET_TIMEOUT, one whose redirects do not end with
// ERROR_HTTP_REDIRECT_FAILED. Afterwards hRequest holds the request of the
// final answer, which may be another handle than the caller's, or, after a
// failure, none at all.
BOOL SendHttpRequest(HINTERNET hSession, HINTERNET hConnect, CInternetHandle& hRequest);
}  // namespace port
