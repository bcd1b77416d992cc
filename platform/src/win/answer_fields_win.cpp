// The kept answers, by request handle.
//
// A handle value may be reused once its handle has closed, so a kept answer
// is known by a number of its own, never reused, that its request handle
// carries as its context value: a lookup that finds another number under the
// handle is looking at another request. The entry goes when WinINet tells the
// handle's closing (INTERNET_STATUS_HANDLE_CLOSING, on whichever thread closes
// it, a parent's close included); should that never come, the next request
// kept under the same handle value replaces it, so the store holds at most
// one answer per handle value in use.
#include "answer_fields_win.h"

#include <atomic>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "exchange_win.h"
#include "port/annotated_mutex.h"
#include "port/answer_fields.h"
#include "port/http_hooks.h"

namespace port::detail {

namespace {

struct CKeptAnswer {
    DWORD_PTR dwId = 0;
    std::optional<FinalAnswerHead> answer;  // nothing: WinINet's text stands
};

class CAnswerStore {
public:
    void Keep(HINTERNET hRequest, std::shared_ptr<const CKeptAnswer> spAnswer)
    {
        port::CMutexLock lock(m_mtx);
        m_mapAnswers[hRequest] = std::move(spAnswer);
    }

    // The answer kept for the request whose context value is dwId.
    std::shared_ptr<const CKeptAnswer> Find(HINTERNET hRequest, DWORD_PTR dwId)
    {
        port::CMutexLock lock(m_mtx);
        const auto it = m_mapAnswers.find(hRequest);
        if (it == m_mapAnswers.end() || it->second->dwId != dwId) {
            return nullptr;
        }
        return it->second;
    }

    void Forget(HINTERNET hRequest, DWORD_PTR dwId)
    {
        port::CMutexLock lock(m_mtx);
        const auto it = m_mapAnswers.find(hRequest);
        if (it != m_mapAnswers.end() && it->second->dwId == dwId) {
            m_mapAnswers.erase(it);
        }
    }

    std::size_t Count()
    {
        port::CMutexLock lock(m_mtx);
        return m_mapAnswers.size();
    }

private:
    port::CMutex m_mtx;
    std::unordered_map<HINTERNET, std::shared_ptr<const CKeptAnswer>> m_mapAnswers SHD_GUARDED_BY(m_mtx);
};

CAnswerStore& Store()
{
    // Never destroyed: WinINet may tell of a closing while the process exits.
    static auto* s_pStore = new CAnswerStore;
    return *s_pStore;
}

// Never 0: WinINet tells a handle of context 0 nothing, not even its closing.
std::atomic<DWORD_PTR> g_dwNextId{1};

// WinINet calls no callback for a handle of context 0, which is how the layer
// opens its hop requests: this one displaces no caller's.
void CALLBACK OnStatus(HINTERNET hInternet, DWORD_PTR dwContext, DWORD dwStatus, LPVOID /*pvInfo*/, DWORD /*dwLength*/)
{
    if (dwStatus == INTERNET_STATUS_HANDLE_CLOSING) {
        Store().Forget(hInternet, dwContext);
    }
}

// The handle's context value; nothing when hRequest is no open handle.
std::optional<DWORD_PTR> ContextOf(HINTERNET hRequest)
{
    DWORD_PTR dwContext = 0;
    DWORD dwBytes = sizeof dwContext;
    if (!InternetQueryOptionW(hRequest, INTERNET_OPTION_CONTEXT_VALUE, &dwContext, &dwBytes)) {
        return std::nullopt;
    }
    return dwContext;
}

}  // namespace

void KeepAnswer(HINTERNET hRequest, std::optional<FinalAnswerHead> answer)
{
    auto spKept = std::make_shared<CKeptAnswer>();
    spKept->dwId = g_dwNextId.fetch_add(1);
    spKept->answer = std::move(answer);
    DWORD_PTR dwId = spKept->dwId;
    Store().Keep(hRequest, std::move(spKept));
    if (!InternetSetOptionW(hRequest, INTERNET_OPTION_CONTEXT_VALUE, &dwId, sizeof dwId)) {
        Store().Forget(hRequest, dwId);
        return;
    }
    InternetSetStatusCallbackW(hRequest, &OnStatus);
}

}  // namespace port::detail

namespace port {

BOOL ForEachAnswerField(HINTERNET hRequest, AnswerFieldSink pfnSink, void* pContext)
{
    const std::optional<DWORD_PTR> dwId = detail::ContextOf(hRequest);
    if (!dwId) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const std::shared_ptr<const detail::CKeptAnswer> spKept = *dwId == 0 ? nullptr
                                                                         : detail::Store().Find(hRequest, *dwId);
    if (!spKept) {
        // Not sent by the layer, or not yet: no answer; and a handle of
        // another kind is named as the Linux half names it.
        DWORD dwStatus = 0;
        DWORD dwLength = sizeof dwStatus;
        const bool bRequest = HttpQueryInfoW(hRequest, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &dwStatus,
                                             &dwLength, nullptr) ||
                              GetLastError() != ERROR_INTERNET_INCORRECT_HANDLE_TYPE;
        SetLastError(bRequest ? ERROR_INTERNET_INCORRECT_HANDLE_STATE : ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return FALSE;
    }
    if (!spKept->answer) {
        // The watch could not see the answer's bytes (see KeepAnswer): WinINet's
        // text is all there is.
        return detail::ForEachRawAnswerField(hRequest, pfnSink, pContext);
    }
    // Kept whole and never changed: the walk needs no lock.
    for (const auto& field : spKept->answer->headers) {
        pfnSink(pContext, field.first, field.second);
    }
    return TRUE;
}

}  // namespace port

namespace port::testhooks {
std::size_t KeptAnswerCount()
{
    return detail::Store().Count();
}
}  // namespace port::testhooks
