// The observers of finished exchanges and of hops under way, and the
// thread's exchange tag.
//
// Each installed observer sits behind a shared pointer that requests copy
// under a lock, so that one being replaced is never destroyed under a worker
// that still calls it; the flag beside it lets a request skip the recording,
// and the lock, with one relaxed load when nobody observes.
#include <atomic>
#include <memory>
#include <utility>

#include "HttpTimeout.h"
#include "port/annotated_mutex.h"
#include "port/crt.h"
#include "port/http_exchange.h"
#include "port/http_settings.h"
#include "port/sync.h"
#include "port/wininet.h"

namespace port {

namespace {

// One installed observer of either kind.
template <class Observer>
class CObserverSlot {
public:
    // Installs an observer, or removes the present one when given an empty function. The shared
    // copy is made before the lock is taken, so m_mtx is held only for the swap of the pointer and
    // the flag.
    void Set(Observer observer) SHD_EXCLUDES(m_mtx)
    {
        std::shared_ptr<const Observer> spNew;
        if (observer) {
            spNew = std::make_shared<const Observer>(std::move(observer));
        }
        // Declared outside the locked block so that it outlives the lock; declared inside, it
        // could run the old observer's destructor with m_mtx held.
        std::shared_ptr<const Observer> spOld;
        {
            CMutexLock lock(m_mtx);
            spOld = std::exchange(m_sp, spNew);
            // Relaxed is enough because the flag only hints whether recording is worthwhile:
            // Notify takes the pointer itself under the lock. A stale read costs one unrecorded
            // event or one recorded for nobody.
            m_bSet.store(spNew != nullptr, std::memory_order_relaxed);
        }
        // spOld is released here, outside the lock: a worker may hold the last copy.
    }

    bool IsSet() const { return m_bSet.load(std::memory_order_relaxed); }

    // Calls the observer on the notifying thread through its own copy of the pointer. Two
    // consequences follow: an observer can still be running, or be about to run, after Set has
    // replaced it, and calls from several threads may overlap.
    template <class Event>
    void Notify(const Event& event) SHD_EXCLUDES(m_mtx)
    {
        std::shared_ptr<const Observer> spObserver;
        {
            CMutexLock lock(m_mtx);
            spObserver = m_sp;
        }
        // Outside the lock: an observer writes files and takes locks of its own.
        if (spObserver) {
            (*spObserver)(event);
        }
    }

private:
    CMutex m_mtx;
    std::shared_ptr<const Observer> m_sp SHD_GUARDED_BY(m_mtx);
    std::atomic<bool> m_bSet{false};
};

CObserverSlot<HttpExchangeObserver> g_exchangeObserver;
CObserverSlot<HttpProgressObserver> g_progressObserver;

// One per thread, so requests running side by side on different workers do not see each other's
// tag or timeout.
thread_local HttpExchangeTag t_tag;
thread_local EHttpTimeout t_eLastTimeout = EHttpTimeout::kNone;

// 30000 as "30 s", 1500 as "1.5 s".
std::wstring SecondsText(DWORD dwMs)
{
    std::wstring strText = crt::format(L"%u", dwMs / 1000);
    if (dwMs % 1000 != 0) {
        // Padded to three digits so that the zeros after the point survive: 1050 leaves 50,
        // written "050" and trimmed to "05", which gives "1.05 s". The trimming stops before the
        // string is empty, because a remainder other than 0 has a digit other than 0.
        std::wstring strFraction = crt::format(L"%03u", dwMs % 1000);
        while (strFraction.back() == L'0') {
            strFraction.pop_back();
        }
        strText += L"." + strFraction;
    }
    return strText + L" s";
}

}  // namespace

void SetHttpExchangeObserver(HttpExchangeObserver observer)
{
    g_exchangeObserver.Set(std::move(observer));
}

bool IsHttpExchangeObserved()
{
    return g_exchangeObserver.IsSet();
}

void NotifyHttpExchange(const HttpExchangeRecord& record)
{
    g_exchangeObserver.Notify(record);
}

void SetHttpProgressObserver(HttpProgressObserver observer)
{
    g_progressObserver.Set(std::move(observer));
}

bool IsHttpProgressObserved()
{
    return g_progressObserver.IsSet();
}

void NotifyHttpProgress(const HttpProgressEvent& event)
{
    g_progressObserver.Notify(event);
}

// The constant's name as a static string; a code not listed gives an empty string, not null.
// DescribeHttpError knows two codes more, ERROR_INSUFFICIENT_BUFFER and ERROR_INVALID_PARAMETER,
// which have no name here.
const char* HttpErrorName(DWORD dwError)
{
    switch (dwError) {
    case ERROR_INTERNET_TIMEOUT:
        return "ERROR_INTERNET_TIMEOUT";
    case ERROR_INTERNET_INTERNAL_ERROR:
        return "ERROR_INTERNET_INTERNAL_ERROR";
    case ERROR_INTERNET_INVALID_URL:
        return "ERROR_INTERNET_INVALID_URL";
    case ERROR_INTERNET_UNRECOGNIZED_SCHEME:
        return "ERROR_INTERNET_UNRECOGNIZED_SCHEME";
    case ERROR_INTERNET_NAME_NOT_RESOLVED:
        return "ERROR_INTERNET_NAME_NOT_RESOLVED";
    case ERROR_INTERNET_CANNOT_CONNECT:
        return "ERROR_INTERNET_CANNOT_CONNECT";
    case ERROR_INTERNET_CONNECTION_ABORTED:
        return "ERROR_INTERNET_CONNECTION_ABORTED";
    case ERROR_INTERNET_CONNECTION_RESET:
        return "ERROR_INTERNET_CONNECTION_RESET";
    case ERROR_HTTP_INVALID_SERVER_RESPONSE:
        return "ERROR_HTTP_INVALID_SERVER_RESPONSE";
    case ERROR_HTTP_REDIRECT_FAILED:
        return "ERROR_HTTP_REDIRECT_FAILED";
    case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
        return "ERROR_INTERNET_SECURITY_CHANNEL_ERROR";
    default:
        return "";
    }
}

// Must be asked on the thread that made the request, before its next one overwrites the value.
EHttpTimeout LastHttpTimeout()
{
    return t_eLastTimeout;
}

void detail::SetLastHttpTimeout(EHttpTimeout eTimeout)
{
    t_eLastTimeout = eTimeout;
}

// Words for a failed request, empty for an unknown code. eTimeout matters only with
// ERROR_INTERNET_TIMEOUT. The limits named are those set at the time of this call, so a change of
// settings after the request shows up in the text.
std::wstring DescribeHttpError(DWORD dwError, EHttpTimeout eTimeout)
{
    const HttpSettings settings = GetHttpSettings();
    switch (dwError) {
    case ERROR_INTERNET_TIMEOUT:
        switch (eTimeout) {
        case EHttpTimeout::kConnect:
            return L"no connection was made within " + SecondsText(settings.dwConnectTimeoutMs);
        case EHttpTimeout::kReceive:
            return L"the server sent nothing for " + SecondsText(settings.dwReceiveTimeoutMs);
        case EHttpTimeout::kDeadline:
            return L"the answer's headers were not all in within the request's deadline of " +
                   SecondsText(settings.dwRequestTimeoutMs);
        case EHttpTimeout::kNone:
            // Leaves only the inner switch, so a timeout of unknown kind gets the general sentence
            // below instead of running into the next error's text.
            break;
        }
        return L"the request timed out";
    case ERROR_INTERNET_INTERNAL_ERROR:
        return L"the HTTP layer failed inside";
    case ERROR_INTERNET_INVALID_URL:
        return L"the URL is not valid";
    case ERROR_INTERNET_UNRECOGNIZED_SCHEME:
        return L"the URL's scheme is not one the layer speaks";
    case ERROR_INTERNET_NAME_NOT_RESOLVED:
        return L"the server's name did not resolve";
    case ERROR_INTERNET_CANNOT_CONNECT:
        return L"the connection to the server was refused or could not be made";
    case ERROR_INTERNET_CONNECTION_ABORTED:
        return L"the connection ended before the answer's header block did";
    case ERROR_INTERNET_CONNECTION_RESET:
        return L"the server reset the connection";
    case ERROR_HTTP_INVALID_SERVER_RESPONSE:
        return L"the answer was not valid HTTP, or its header block was too large";
    case ERROR_HTTP_REDIRECT_FAILED:
        return L"a redirect could not be followed";
    case ERROR_INSUFFICIENT_BUFFER:  // from cracking a URL
        return L"a part of the URL is too long for its buffer";
    case ERROR_INVALID_PARAMETER:  // WinINet's word for a URL without a host
        return L"a part of the request the call was given is not valid";
    default:
        return std::wstring();
    }
}

// Sets the thread's tag for the life of the scope. The old tag is saved in the initializer, before
// the body overwrites it, so scopes nest: with tag A set, an inner scope for B puts A back when it
// ends. A scope has to end on the thread that began it, and inner ones before outer ones.
CHttpExchangeTagScope::CHttpExchangeTagScope(HttpExchangeTag tag) : m_previous(t_tag)
{
    t_tag = tag;
}

CHttpExchangeTagScope::~CHttpExchangeTagScope()
{
    t_tag = m_previous;
}

// CAnswerLines takes this when it is constructed, so the tag scope must already be open by then.
HttpExchangeTag CurrentHttpExchangeTag()
{
    return t_tag;
}

}  // namespace port
