// The objects behind HINTERNET values, shared by the HTTP sources of the port
// layer; not part of its interface.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../shared/HeaderBlockParser.h"
#include "port/annotated_mutex.h"
#include "port/types.h"
#include "port/wininet.h"

namespace port::detail {

enum class HandleKind { kSession, kConnect, kRequest };

class CInternetObject {
public:
    explicit CInternetObject(HandleKind kind) : m_kind(kind) {}
    virtual ~CInternetObject() = default;
    HandleKind Kind() const { return m_kind; }

private:
    const HandleKind m_kind;
};

class CSessionObject : public CInternetObject {
public:
    CSessionObject() : CInternetObject(HandleKind::kSession) {}
    std::string m_strAgent;
    bool m_bDirect = false;  // no proxy, whatever the environment says
};

// A child keeps its parent alive, so a parent may be closed first.
class CConnectObject : public CInternetObject {
public:
    CConnectObject() : CInternetObject(HandleKind::kConnect) {}
    std::shared_ptr<CSessionObject> m_spSession;
    std::string m_strHost;
    INTERNET_PORT m_wPort = 0;
};

class CRequestObject : public CInternetObject {
public:
    CRequestObject() : CInternetObject(HandleKind::kRequest) {}
    std::shared_ptr<CConnectObject> m_spConnect;
    std::string m_strVerb;
    std::string m_strTarget;  // origin form, ready for the request line
    bool m_bHttp10 = false;

    // The answer of the last successful send.
    port::CMutex m_mutex;
    bool m_bAnswered SHD_GUARDED_BY(m_mutex) = false;
    int m_nStatus SHD_GUARDED_BY(m_mutex) = 0;
    std::string m_strStatusText SHD_GUARDED_BY(m_mutex);
    HeaderList m_vecHeaders SHD_GUARDED_BY(m_mutex);
};

HINTERNET RegisterHandle(std::shared_ptr<CInternetObject> object);
// Null with the last error set (ERROR_INVALID_HANDLE, or the wrong-type code).
std::shared_ptr<CInternetObject> FindHandle(HINTERNET handle, HandleKind kind);

// Wide text as it goes on the wire: characters up to U+00FF are the bytes of
// the layer's code page, anything above is UTF-8.
std::string WideToWire(const wchar_t* text, std::size_t length);

// Runs one request, redirects followed, and returns 0 with the final answer's
// status, its reason phrase and headers, or the error code of the failure.
DWORD RunHttpExchange(const CRequestObject& request, const std::string& extraHeaders, const std::string& body,
                      int& status, std::string& statusText, HeaderList& headers);

}  // namespace port::detail
