// The internet handles and the calls on them other than the exchange itself.
#include "port/wininet.h"

#include <cstdint>
#include <cwchar>
#include <string_view>
#include <type_traits>
#include <vector>

#include "../shared/CoreInternal.h"
#include "HttpInternal.h"
#include "InternetHandles.h"
#include "port/annotated_mutex.h"
#include "port/answer_fields.h"
#include "port/ascii.h"
#include "port/http_hooks.h"
#include "port/sync.h"

namespace port::detail {

namespace {

// HINTERNET values are not addresses but ids: a slot number in the low half
// and the slot's generation in the high half. A closed slot is used again
// with the next generation, so a handle that was closed stays invalid
// (ERROR_INVALID_HANDLE) and can never reach the object opened after it,
// whatever address that object has.
class CHandleTable {
public:
    HINTERNET Add(std::shared_ptr<CInternetObject> object) SHD_EXCLUDES(m_mtx)
    {
        CMutexLock lock(m_mtx);
        std::uint32_t uIndex = 0;
        // The slot freed last is used first; the vector grows only when no slot is free, and it
        // never shrinks.
        if (!m_vecFree.empty()) {
            uIndex = m_vecFree.back();
            m_vecFree.pop_back();
        } else {
            uIndex = static_cast<std::uint32_t>(m_vecSlots.size());
            m_vecSlots.emplace_back();
        }
        // Taken only after the vector has grown, since emplace_back may move the slots.
        CSlot& slot = m_vecSlots[uIndex];
        slot.m_spObject = std::move(object);
        ++m_cOpen;
        return ToHandle(uIndex, slot.m_uGeneration);
    }

    // Returns a reference of its own, so the object outlives the lock even if another thread
    // closes the handle right afterwards.
    std::shared_ptr<CInternetObject> Find(HINTERNET handle) SHD_EXCLUDES(m_mtx)
    {
        CMutexLock lock(m_mtx);
        CSlot* pSlot = SlotOf(handle);
        return pSlot != nullptr ? pSlot->m_spObject : nullptr;
    }

    // The object leaves the table; the caller's reference may be the last.
    std::shared_ptr<CInternetObject> Remove(HINTERNET handle) SHD_EXCLUDES(m_mtx)
    {
        CMutexLock lock(m_mtx);
        CSlot* pSlot = SlotOf(handle);
        if (pSlot == nullptr) {
            return nullptr;
        }
        // Moved out instead of being destroyed here: if this is the last reference, the object's
        // destructor runs in the caller, after the table's lock has been given back.
        std::shared_ptr<CInternetObject> object = std::move(pSlot->m_spObject);
        pSlot->m_spObject.reset();
        // Makes the handle just closed stale before its slot can be given out again.
        ++pSlot->m_uGeneration;
        m_vecFree.push_back(static_cast<std::uint32_t>(pSlot - m_vecSlots.data()));
        --m_cOpen;
        return object;
    }

    std::size_t OpenCount() SHD_EXCLUDES(m_mtx)
    {
        CMutexLock lock(m_mtx);
        return m_cOpen;
    }

private:
    static_assert(sizeof(std::uintptr_t) == 8, "handles hold a 32-bit slot and a 32-bit generation");

    struct CSlot {
        std::uint32_t m_uGeneration = 1;
        std::shared_ptr<CInternetObject> m_spObject;
    };

    // Slot n is id n + 1, so that no handle is null.
    static HINTERNET ToHandle(std::uint32_t uIndex, std::uint32_t uGeneration)
    {
        // The first handle of slot 0 is 0x0000000100000001. After it is closed, the next one for
        // that slot is 0x0000000200000001, and the old value no longer matches the slot's
        // generation.
        return reinterpret_cast<HINTERNET>((static_cast<std::uintptr_t>(uGeneration) << 32) |
                                           (static_cast<std::uintptr_t>(uIndex) + 1));
    }

    // Null for a handle that names no open object. The pointer holds only while the lock is kept,
    // because a later Add may move the slots.
    CSlot* SlotOf(HINTERNET handle) SHD_REQUIRES(m_mtx)
    {
        const auto uValue = reinterpret_cast<std::uintptr_t>(handle);
        const std::uintptr_t uId = uValue & 0xFFFFFFFFu;
        const auto uGeneration = static_cast<std::uint32_t>(uValue >> 32);
        // Ids start at 1, so the size itself is still a good id: with two slots, 1 and 2 pass and
        // 3 is refused.
        if (uId == 0 || uId > m_vecSlots.size()) {
            return nullptr;
        }
        CSlot& slot = m_vecSlots[uId - 1];
        // A free slot already carries the generation of its next handle, so the generation alone
        // would accept that handle before it is issued; the test for an object refuses it.
        if (slot.m_uGeneration != uGeneration || !slot.m_spObject) {
            return nullptr;
        }
        return &slot;
    }

    CMutex m_mtx;
    std::vector<CSlot> m_vecSlots SHD_GUARDED_BY(m_mtx);
    // Indexes of the slots without an object. Remove adds an index only after SlotOf has found an
    // object there, so none is listed twice.
    std::vector<std::uint32_t> m_vecFree SHD_GUARDED_BY(m_mtx);
    std::size_t m_cOpen SHD_GUARDED_BY(m_mtx) = 0;
};

CHandleTable& Handles()
{
    // Never destroyed: detached workers may close their handles while the
    // process exits.
    static auto* s_pTable = new CHandleTable;
    return *s_pTable;
}

}  // namespace

HINTERNET RegisterHandle(std::shared_ptr<CInternetObject> object)
{
    return Handles().Add(std::move(object));
}

// Null means that the last error is already set, so callers just return their own failure value.
// The check of the kind is what makes their static_pointer_cast to the concrete class valid.
std::shared_ptr<CInternetObject> FindHandle(HINTERNET handle, HandleKind kind)
{
    std::shared_ptr<CInternetObject> object = Handles().Find(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (object->Kind() != kind) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return object;
}

std::string WideToWire(const wchar_t* text, std::size_t length)
{
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        auto c = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i]));
        if (c <= 0xFF) {
            out.push_back(static_cast<char>(c));
        } else {
            out += EncodeUtf8(&text[i], 1);  // the layer's one encoder
        }
    }
    return out;
}

BOOL CopyWireText(const std::string& value, wchar_t* buffer, LPDWORD lpdwBufferLength)
{
    if (buffer == nullptr || lpdwBufferLength == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::size_t capacity = *lpdwBufferLength / 2;
    if (value.size() + 1 > capacity) {
        *lpdwBufferLength = static_cast<DWORD>((value.size() + 1) * 2);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // One character per byte, as the layer's code page maps them.
    for (std::size_t i = 0; i < value.size(); ++i) {
        buffer[i] = static_cast<unsigned char>(value[i]);
    }
    buffer[value.size()] = L'\0';
    *lpdwBufferLength = static_cast<DWORD>(value.size() * 2);
    return TRUE;
}

BOOL QueryCustomHeader(const HeaderList* headers, wchar_t* buffer, LPDWORD lpdwBufferLength, LPDWORD lpdwIndex)
{
    if (buffer == nullptr || lpdwBufferLength == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The length counts bytes of 2-byte characters: the caller's buffer holds
    // half as many wchar_t, and nothing beyond them is read or written.
    std::size_t capacity = *lpdwBufferLength / 2;
    std::size_t nameLength = ::wcsnlen(buffer, capacity);
    if (nameLength == capacity) {
        SetLastError(ERROR_INVALID_PARAMETER);  // the name is not terminated inside the buffer
        return FALSE;
    }
    // Read in place: the buffer is written only once the value is found.
    const std::wstring_view name(buffer, nameLength);
    DWORD wanted = lpdwIndex != nullptr ? *lpdwIndex : 0;
    if (headers == nullptr) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return FALSE;
    }
    const std::string* value = nullptr;
    DWORD occurrence = 0;
    for (const auto& header : *headers) {
        if (port::EqualsNoCaseAscii(header.first, name) && occurrence++ == wanted) {
            value = &header.second;
            break;
        }
    }
    if (value == nullptr || name.empty()) {
        SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
        return FALSE;
    }
    if (!CopyWireText(*value, buffer, lpdwBufferLength)) {
        return FALSE;
    }
    if (lpdwIndex != nullptr) {
        ++*lpdwIndex;
    }
    return TRUE;
}

}  // namespace port::detail

using namespace port::detail;

namespace {

// The cracked path arrives with its escapes decoded; the bytes that no URL
// holds as they are (controls, CR LF, space, non-ASCII and the few that URLs
// leave out) are escaped again, and so is '#', which would cut the target
// short. Existing %XX escapes stay.
std::string EncodeTarget(const std::string& raw)
{
    std::string out;
    out.reserve(raw.size() + 1);
    if (raw.empty() || raw[0] != '/') {
        out.push_back('/');
    }
    for (std::size_t i = 0; i < raw.size(); ++i) {
        auto b = static_cast<unsigned char>(raw[i]);
        bool keep = port::IsKeptInUrl(b) && b != '#';
        if (b == '%') {
            keep = i + 2 < raw.size() && port::HexDigitValue(raw[i + 1]) >= 0 && port::HexDigitValue(raw[i + 2]) >= 0;
        }
        if (keep) {
            out.push_back(static_cast<char>(b));
        } else {
            port::AppendPercentEscape(out, b);
        }
    }
    return out;
}

// Keeps spaces, line breaks and separators out of the verb, which would otherwise split the
// request line. Non-ASCII is refused as well, so an accepted verb converts to one byte per
// character.
bool IsTokenChar(wchar_t c)
{
    if (c <= 0x20 || c >= 0x7F) {
        return false;
    }
    return std::wstring_view(L"()<>@,;:\\\"/[]?={}").find(c) == std::wstring_view::npos;
}

}  // namespace

// Only the preconfigured and the direct access types are accepted; the proxy names and the flags
// are ignored.
HINTERNET InternetOpenW(LPCWSTR lpszAgent, DWORD dwAccessType, LPCWSTR /*lpszProxy*/, LPCWSTR /*lpszProxyBypass*/,
                        DWORD /*dwFlags*/)
{
    if (dwAccessType != INTERNET_OPEN_TYPE_PRECONFIG && dwAccessType != INTERNET_OPEN_TYPE_DIRECT) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto session = std::make_shared<CSessionObject>();
    if (lpszAgent != nullptr) {
        session->m_strAgent = WideToWire(lpszAgent, std::wcslen(lpszAgent));
    }
    // An agent that carried a line break would add a header of its own.
    if (session->m_strAgent.find_first_of("\r\n") != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    session->m_bDirect = dwAccessType == INTERNET_OPEN_TYPE_DIRECT;
    return RegisterHandle(std::move(session));
}

HINTERNET InternetConnectW(HINTERNET hInternet, LPCWSTR lpszServerName, INTERNET_PORT nServerPort,
                           LPCWSTR /*lpszUserName*/, LPCWSTR /*lpszPassword*/, DWORD dwService, DWORD /*dwFlags*/,
                           DWORD_PTR /*dwContext*/)
{
    // A null from FindHandle stays null through the cast, with the last error already set.
    auto session = std::static_pointer_cast<CSessionObject>(FindHandle(hInternet, HandleKind::kSession));
    if (!session) {
        return nullptr;
    }
    if (dwService != INTERNET_SERVICE_HTTP || lpszServerName == nullptr || *lpszServerName == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    for (const wchar_t* p = lpszServerName; *p != L'\0'; ++p) {
        if (!IsValidHostChar(*p)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    }
    auto connect = std::make_shared<CConnectObject>();
    connect->m_spSession = std::move(session);
    connect->m_strHost = WideToWire(lpszServerName, std::wcslen(lpszServerName));
    // The invalid port number is taken as "not given" and stands for the default HTTP port.
    connect->m_wPort = nServerPort == INTERNET_INVALID_PORT_NUMBER ? INTERNET_DEFAULT_HTTP_PORT : nServerPort;
    return RegisterHandle(std::move(connect));
}

HINTERNET HttpOpenRequestW(HINTERNET hConnect, LPCWSTR lpszVerb, LPCWSTR lpszObjectName, LPCWSTR lpszVersion,
                           LPCWSTR /*lpszReferrer*/, LPCWSTR* /*lplpszAcceptTypes*/, DWORD /*dwFlags*/,
                           DWORD_PTR /*dwContext*/)
{
    auto connect = std::static_pointer_cast<CConnectObject>(FindHandle(hConnect, HandleKind::kConnect));
    if (!connect) {
        return nullptr;
    }

    // A null or empty verb means GET; the case of a given verb is kept.
    std::wstring verb = lpszVerb != nullptr && *lpszVerb != L'\0' ? lpszVerb : L"GET";
    for (wchar_t c : verb) {
        if (!IsTokenChar(c)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    }
    bool http10 = false;
    // A null or empty version means HTTP/1.1. The comparison is exact, so "http/1.0" in lower case
    // is refused.
    if (lpszVersion != nullptr && *lpszVersion != L'\0') {
        if (std::wcscmp(lpszVersion, L"HTTP/1.0") == 0) {
            http10 = true;
        } else if (std::wcscmp(lpszVersion, L"HTTP/1.1") != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    }
    auto request = std::make_shared<CRequestObject>();
    request->m_spConnect = std::move(connect);
    request->m_strVerb = WideToWire(verb.data(), verb.size());
    // A null name ends up as the target "/". Wide characters become bytes first and are then
    // escaped one by one, so U+20AC is sent as %E2%82%AC.
    std::string object = lpszObjectName != nullptr ? WideToWire(lpszObjectName, std::wcslen(lpszObjectName)) : "";
    request->m_strTarget = EncodeTarget(object);
    request->m_bHttp10 = http10;
    return RegisterHandle(std::move(request));
}

BOOL HttpSendRequestW(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength, LPVOID lpOptional,
                      DWORD dwOptionalLength)
{
    auto request = std::static_pointer_cast<CRequestObject>(FindHandle(hRequest, HandleKind::kRequest));
    if (!request) {
        return FALSE;
    }

    std::string extraHeaders;
    if (lpszHeaders != nullptr) {
        std::size_t length = dwHeadersLength == 0 || dwHeadersLength == static_cast<DWORD>(-1)
                                 ? std::wcslen(lpszHeaders)
                                 : ::wcsnlen(lpszHeaders, dwHeadersLength);
        extraHeaders = WideToWire(lpszHeaders, length);
    }
    std::string body;
    if (lpOptional != nullptr && dwOptionalLength != 0) {
        body.assign(static_cast<const char*>(lpOptional), dwOptionalLength);
    }

    int status = 0;
    std::string statusText;
    HeaderList headers;
    DWORD error = RunHttpExchange(*request, extraHeaders, body, status, statusText, headers);
    if (error != 0) {
        SetLastError(error);
        return FALSE;
    }
    port::CMutexLock lock(request->m_mutex);
    request->m_bAnswered = true;
    request->m_nStatus = status;
    request->m_strStatusText = std::move(statusText);
    request->m_vecHeaders = std::move(headers);
    return TRUE;
}

BOOL HttpQueryInfoW(HINTERNET hRequest, DWORD dwInfoLevel, LPVOID lpBuffer, LPDWORD lpdwBufferLength, LPDWORD lpdwIndex)
{
    auto request = std::static_pointer_cast<CRequestObject>(FindHandle(hRequest, HandleKind::kRequest));
    if (!request) {
        return FALSE;
    }
    if (dwInfoLevel == (HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER) && lpBuffer != nullptr &&
        lpdwBufferLength != nullptr) {
        if (*lpdwBufferLength < sizeof(DWORD)) {
            *lpdwBufferLength = sizeof(DWORD);
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        port::CMutexLock lock(request->m_mutex);
        if (!request->m_bAnswered) {
            SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
            return FALSE;
        }
        *static_cast<DWORD*>(lpBuffer) = static_cast<DWORD>(request->m_nStatus);
        *lpdwBufferLength = sizeof(DWORD);
        return TRUE;
    }
    if (dwInfoLevel == HTTP_QUERY_STATUS_TEXT) {
        port::CMutexLock lock(request->m_mutex);
        if (!request->m_bAnswered) {
            SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
            return FALSE;
        }
        return CopyWireText(request->m_strStatusText, static_cast<wchar_t*>(lpBuffer), lpdwBufferLength);
    }
    // Besides the status, only the custom header query is made by the system.
    if (dwInfoLevel != HTTP_QUERY_CUSTOM || lpBuffer == nullptr || lpdwBufferLength == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    port::CMutexLock lock(request->m_mutex);
    return QueryCustomHeader(request->m_bAnswered ? &request->m_vecHeaders : nullptr, static_cast<wchar_t*>(lpBuffer),
                             lpdwBufferLength, lpdwIndex);
}

namespace port {

BOOL ForEachAnswerField(HINTERNET hRequest, AnswerFieldSink pfnSink, void* pContext)
{
    auto request = std::static_pointer_cast<CRequestObject>(FindHandle(hRequest, HandleKind::kRequest));
    if (!request) {
        return FALSE;
    }
    // The grammar split the block into fields as it came in: the walk copies
    // nothing. The sink runs under the request's lock, which only another
    // query of the same request would want.
    port::CMutexLock lock(request->m_mutex);
    if (!request->m_bAnswered) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return FALSE;
    }
    for (const auto& field : request->m_vecHeaders) {
        pfnSink(pContext, field.first, field.second);
    }
    return TRUE;
}

}  // namespace port

// Takes handles of every kind, as Remove does not look at the kind. Closing the same handle twice
// fails the second time, even if its slot has been given to another object.
BOOL InternetCloseHandle(HINTERNET hInternet)
{
    std::shared_ptr<CInternetObject> object = Handles().Remove(hInternet);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The object goes with its last reference: children and a send still in
    // progress keep it alive.
    return TRUE;
}

namespace port::testhooks {

// Counts open handles, not living objects: a session whose handle is closed is no longer counted,
// even while a connection still holds it.
std::size_t OpenHandleCount()
{
    return detail::Handles().OpenCount();
}

}  // namespace port::testhooks
