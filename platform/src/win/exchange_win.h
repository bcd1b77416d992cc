// The exchange record of one HttpSendRequestW, filled from WinINet's status
// callback and its raw header queries, for the observer of port/http_exchange.h.
#pragma once

#include <memory>
#include <string>

#include "port/answer_fields.h"
#include "port/wininet.h"

namespace port::detail {

// A text that HttpQueryInfoW gives of a request handle (HTTP_QUERY_...),
// whatever its length; empty when it has none.
std::wstring QueryRaw(HINTERNET hRequest, DWORD dwInfo);

// The bytes behind header text as WinINet hands it out: one wide character
// per byte received, decoded through the ANSI code page.
std::string HeaderBytes(const std::wstring& strWide);

// The handle's URL (INTERNET_OPTION_URL); empty when it has none.
std::wstring QueryUrl(HINTERNET hRequest);

// port::ForEachAnswerField over WinINet's own text of the answer: its rebuilt
// raw headers (HTTP_QUERY_RAW_HEADERS_CRLF), split by the shared field rules.
// What stands only where the layer kept no answer of its own for hRequest.
BOOL ForEachRawAnswerField(HINTERNET hRequest, port::AnswerFieldSink pfnSink, void* pContext);

// Watches one request handle while it is sent. Made before the send and told
// of its end after it, on the sending thread; does nothing at all (and
// touches no handle) when no observer was installed as it was made.
class CWinExchangeRecorder {
public:
    explicit CWinExchangeRecorder(HINTERNET hRequest);
    ~CWinExchangeRecorder();
    CWinExchangeRecorder(const CWinExchangeRecorder&) = delete;
    CWinExchangeRecorder& operator=(const CWinExchangeRecorder&) = delete;

    // The send returned bSent with dwError; bHandleOpen is false when the
    // deadline closed the handle under it (no query may touch it then);
    // strRedirectUrl is where the layer goes on from this answer, if it
    // does. Hands the hop's record to the observer, on this thread and
    // outside every lock.
    void Finish(BOOL bSent, DWORD dwError, bool bHandleOpen, const std::wstring& strRedirectUrl = std::wstring());

    struct CState;

private:
    void Detach();

    HINTERNET m_hRequest;
    std::shared_ptr<CState> m_spState;  // null: nothing recorded
    DWORD_PTR m_dwContext = 0;
    DWORD_PTR m_dwPreviousContext = 0;
    INTERNET_STATUS_CALLBACK m_pfnPrevious = nullptr;
    bool m_bAttached = false;
};

}  // namespace port::detail
