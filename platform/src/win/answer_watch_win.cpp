// The watch on WinINet's receives. WinINet calls Winsock through its import
// tables (the ordinary one, or the delay-load one where its entries are bound
// on first use); the layer points the entries of recv, WSARecv and
// closesocket, once, at functions of its own that pass every call on.
//
// Every connection has one framing judge (ConnectionFraming.h) that takes
// every byte received on it, whichever thread receives and whichever request
// it serves, so that answers on a kept-alive connection are stepped over by
// their bodies and each header block is judged where it begins. A connection
// is known by its socket from the first receive until closesocket; a handle
// that receives again after its connection ended is a new connection too, in
// case closesocket is not seen. What each receive added is told to the watch
// of the receiving thread, if any: the request being sent there.
//
// A connection whose header block broke a rule is refused from then on: its
// receives fail (WSAECONNABORTED), so that WinINet stops reading where the
// Linux layer stops, and the request fails with the grammar's code.
#include "answer_watch_win.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "import_entry_win.h"
#include "port/annotated_mutex.h"
#include "port/ascii.h"
#include "port/http_settings.h"
#include "port/wininet.h"
#include "port/winsock.h"

namespace port::detail {

namespace {

using RecvFunction = int(WSAAPI*)(SOCKET, char*, int, int);
using WsaRecvFunction = int(WSAAPI*)(SOCKET, LPWSABUF, DWORD, LPDWORD, LPDWORD, LPWSAOVERLAPPED,
                                     LPWSAOVERLAPPED_COMPLETION_ROUTINE);
using CloseFunction = int(WSAAPI*)(SOCKET);

// A function the system found, as the type it is called by, or as an address.
template <class Function>
Function ProcAs(FARPROC pfn)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(pfn));
}
template <class Function>
const void* AddressOf(Function pfn)
{
    return reinterpret_cast<const void*>(pfn);
}

// Written once, before any entry is changed; read by the watched calls.
std::atomic<RecvFunction> g_pfnRecv{nullptr};
std::atomic<WsaRecvFunction> g_pfnWsaRecv{nullptr};
std::atomic<CloseFunction> g_pfnClose{nullptr};
std::atomic<bool> g_bWatching{false};  // a receive entry was changed

thread_local CAnswerWatch* t_pWatch = nullptr;

constexpr char kTlsHandshake = 0x16;  // the content type of a TLS handshake record

struct CConnection {
    port::CMutex m_mtx;
    CConnectionFraming m_framing SHD_GUARDED_BY(m_mtx);
    bool m_bBegun SHD_GUARDED_BY(m_mtx) = false;  // its first byte was seen
    std::atomic<bool> m_bEnded{false};
    std::atomic<bool> m_bRefused{false};
};

// The connections by socket. Never destroyed: WinINet's threads may still
// receive while the process exits.
class CConnectionTable {
public:
    // The connection of s; a new one when s is new, or when bytes arrive on a
    // handle whose connection had ended (the handle was reused).
    std::shared_ptr<CConnection> Get(SOCKET s, bool bBytes)
    {
        port::CMutexLock lock(m_mtx);
        std::shared_ptr<CConnection>& spConnection = m_mapConnections[s];
        if (!spConnection || (bBytes && spConnection->m_bEnded.load())) {
            spConnection = std::make_shared<CConnection>();
        }
        return spConnection;
    }

    bool Refused(SOCKET s)
    {
        port::CMutexLock lock(m_mtx);
        const auto it = m_mapConnections.find(s);
        return it != m_mapConnections.end() && it->second->m_bRefused.load() && !it->second->m_bEnded.load();
    }

    void Forget(SOCKET s)
    {
        port::CMutexLock lock(m_mtx);
        m_mapConnections.erase(s);
    }

private:
    port::CMutex m_mtx;
    std::unordered_map<SOCKET, std::shared_ptr<CConnection>> m_mapConnections SHD_GUARDED_BY(m_mtx);
};

CConnectionTable& Table()
{
    static CConnectionTable* s_pTable = new CConnectionTable;
    return *s_pTable;
}

// What one receive on s brought: bytes (in the buffers, nBytes in all), the
// end of the connection, or bytes the watch could not see. Returns whether
// the connection is refused.
bool Judge(SOCKET s, const WSABUF* pBuffers, DWORD dwBuffers, std::size_t nBytes, bool bEnded, bool bMissed)
{
    const std::shared_ptr<CConnection> spConnection = Table().Get(s, nBytes > 0);
    const std::size_t nSeen = dwBuffers > 0 ? nBytes : 0;
    std::size_t nAnswers = 0;
    std::uint64_t ullUnjudged = 0;
    DWORD dwError = 0;
    FinalAnswerHead answer;
    std::string strHeaderBytes;
    std::string* const pHeaderBytes = t_pWatch != nullptr && t_pWatch->Tracing() ? &strHeaderBytes : nullptr;
    {
        port::CMutexLock lock(spConnection->m_mtx);
        CConnectionFraming& framing = spConnection->m_framing;
        const std::size_t nAnswersBefore = framing.Answers();
        const std::uint64_t ullUnjudgedBefore = framing.UnjudgedBytes();
        const DWORD dwErrorBefore = framing.Error();
        // TLS carries HTTP that only WinINet sees decrypted: the connection
        // of an https request is not judged here, nor one that begins with a
        // TLS handshake record on a thread that sends no request of ours.
        if (!spConnection->m_bBegun && nBytes > 0) {
            spConnection->m_bBegun = true;
            const bool bTlsRecord = dwBuffers > 0 && pBuffers[0].len > 0 && pBuffers[0].buf[0] == kTlsHandshake;
            if (t_pWatch != nullptr ? t_pWatch->Secure() : bTlsRecord) {
                framing.Missed();
            }
        }
        for (DWORD i = 0; i < dwBuffers && nBytes > 0; ++i) {
            const std::size_t nPart = std::min<std::size_t>(pBuffers[i].len, nBytes);
            framing.Received(pBuffers[i].buf, nPart, pHeaderBytes);
            nBytes -= nPart;
        }
        if (bMissed) {
            framing.Missed();
        }
        if (bEnded) {
            framing.Ended();
            spConnection->m_bEnded.store(true);
        }
        nAnswers = framing.Answers() - nAnswersBefore;
        // Taken even where no request of ours watches: a connection keeps
        // no block's fields beyond the receive that completed it.
        if (nAnswers > 0) {
            answer = framing.TakeLastAnswer();
        }
        ullUnjudged = framing.UnjudgedBytes() - ullUnjudgedBefore;
        dwError = dwErrorBefore == 0 ? framing.Error() : 0;
        if (framing.Error() == ERROR_HTTP_INVALID_SERVER_RESPONSE) {
            spConnection->m_bRefused.store(true);
        }
    }
    if (t_pWatch != nullptr) {
        t_pWatch->Saw(nAnswers, ullUnjudged, dwError, bEnded, nSeen);
        if (nAnswers > 0) {
            t_pWatch->SawAnswer(std::move(answer));
        }
        // Outside the connection's lock: the observer writes to the console.
        if (!strHeaderBytes.empty()) {
            t_pWatch->SawHeaderBytes(strHeaderBytes);
        }
    }
    return spConnection->m_bRefused.load();
}

// Any receive, whatever came of it, to the watch of the receiving thread.
void NoteReceive()
{
    if (t_pWatch != nullptr) {
        t_pWatch->Saw(0, 0, 0, false, 0);
    }
}

// A failed receive that ends the connection: not one that would have waited,
// was cut short or timed out (WinINet then decides on its own time-out).
bool EndsConnection(int nError)
{
    return nError != WSAEWOULDBLOCK && nError != WSAEINTR && nError != WSAETIMEDOUT && nError != WSA_IO_PENDING &&
           nError != WSAEINPROGRESS;
}

int Refuse()
{
    WSASetLastError(WSAECONNABORTED);
    return SOCKET_ERROR;
}

int WSAAPI WatchedRecv(SOCKET s, char* pBuffer, int nLength, int nFlags)
{
    if (Table().Refused(s)) {
        return Refuse();
    }
    const int nResult = g_pfnRecv.load(std::memory_order_acquire)(s, pBuffer, nLength, nFlags);
    const int nError = nResult == SOCKET_ERROR ? WSAGetLastError() : 0;
    // A peek is read again by the receive that follows it.
    if ((nFlags & MSG_PEEK) == 0) {
        WSABUF buffer{};
        buffer.buf = pBuffer;
        buffer.len = nResult > 0 ? static_cast<ULONG>(nResult) : 0;
        const bool bEnded = nResult == 0 || (nResult == SOCKET_ERROR && EndsConnection(nError));
        if ((nResult > 0 || bEnded) &&
            Judge(s, &buffer, 1, nResult > 0 ? static_cast<std::size_t>(nResult) : 0, bEnded, false)) {
            return Refuse();
        }
        NoteReceive();
    }
    if (nResult == SOCKET_ERROR) {
        WSASetLastError(nError);
    }
    return nResult;
}

int WSAAPI WatchedWsaRecv(SOCKET s, LPWSABUF pBuffers, DWORD dwBuffers, LPDWORD pdwReceived, LPDWORD pdwFlags,
                          LPWSAOVERLAPPED pOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE pfnCompletion)
{
    if (Table().Refused(s)) {
        return Refuse();
    }
    const DWORD dwFlagsIn = pdwFlags != nullptr ? *pdwFlags : 0;
    const int nResult = g_pfnWsaRecv.load(std::memory_order_acquire)(s, pBuffers, dwBuffers, pdwReceived, pdwFlags,
                                                                     pOverlapped, pfnCompletion);
    const int nError = nResult == SOCKET_ERROR ? WSAGetLastError() : 0;
    if ((dwFlagsIn & MSG_PEEK) == 0) {
        bool bJudged = false;
        bool bRefused = false;
        if (nResult == 0) {
            // Done at once: the bytes are in the buffers already, even where
            // their completion is still to be told.
            DWORD dwBytes = 0;
            bool bKnown = false;
            if (pOverlapped == nullptr && pdwReceived != nullptr) {
                dwBytes = *pdwReceived;
                bKnown = true;
            } else if (pOverlapped != nullptr) {
                DWORD dwFlags = 0;
                bKnown = WSAGetOverlappedResult(s, pOverlapped, &dwBytes, FALSE, &dwFlags) != FALSE;
            }
            bRefused = Judge(s, pBuffers, bKnown ? dwBuffers : 0, dwBytes, bKnown && dwBytes == 0, !bKnown);
            bJudged = true;
        } else if (nError == WSA_IO_PENDING) {
            // The bytes come later, where the watch does not see them: the
            // connection can no longer be framed.
            bRefused = Judge(s, pBuffers, 0, 0, false, true);
            bJudged = true;
        } else if (EndsConnection(nError)) {
            bRefused = Judge(s, pBuffers, 0, 0, true, false);
            bJudged = true;
        }
        if (bJudged && bRefused) {
            return Refuse();
        }
        NoteReceive();
    }
    if (nResult == SOCKET_ERROR) {
        WSASetLastError(nError);
    }
    return nResult;
}

int WSAAPI WatchedClose(SOCKET s)
{
    Table().Forget(s);
    return g_pfnClose.load(std::memory_order_acquire)(s);
}

// Points one import entry at pfnWatched; false when it cannot be changed. The
// real call is known already: the watched function reaches it by its own.
bool Patch(void** ppEntry, void* pfnWatched)
{
    void* pPrevious = nullptr;
    return PointImportEntry(ppEntry, pfnWatched, &pPrevious);
}

// The watched function for a real one, or null.
void* WatchedFor(const void* pfnReal)
{
    if (pfnReal == nullptr) {
        return nullptr;
    }
    if (pfnReal == AddressOf(g_pfnRecv.load())) {
        return reinterpret_cast<void*>(&WatchedRecv);
    }
    if (pfnReal == AddressOf(g_pfnWsaRecv.load())) {
        return reinterpret_cast<void*>(&WatchedWsaRecv);
    }
    if (pfnReal == AddressOf(g_pfnClose.load())) {
        return reinterpret_cast<void*>(&WatchedClose);
    }
    return nullptr;
}

bool IsReceive(const void* pfnWatched)
{
    return pfnWatched == reinterpret_cast<const void*>(&WatchedRecv) ||
           pfnWatched == reinterpret_cast<const void*>(&WatchedWsaRecv);
}

// Winsock's modules, under either name WinINet may import them by.
HMODULE WinsockModule(const char* pszDll)
{
    const std::string strDll = port::AsciiLower(std::string(pszDll));
    if (strDll != "ws2_32.dll" && strDll != "wsock32.dll") {
        return nullptr;
    }
    HMODULE hModule = GetModuleHandleA(pszDll);
    return hModule != nullptr ? hModule : LoadLibraryA(pszDll);
}

// The ordinary import table: its entries were bound at load, so each one's
// value is the real function, whether it is imported by name or by number.
// Returns whether a receive entry was changed.
bool PatchImports(const BYTE* pBase, const IMAGE_NT_HEADERS* pNt)
{
    const IMAGE_DATA_DIRECTORY& dir = pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    bool bReceive = false;
    if (dir.VirtualAddress == 0) {
        return false;
    }
    for (const auto* pImport = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(pBase + dir.VirtualAddress);
         pImport->Name != 0; ++pImport) {
        if (WinsockModule(reinterpret_cast<const char*>(pBase + pImport->Name)) == nullptr) {
            continue;
        }
        for (auto* pEntry = reinterpret_cast<IMAGE_THUNK_DATA*>(const_cast<BYTE*>(pBase) + pImport->FirstThunk);
             pEntry->u1.Function != 0; ++pEntry) {
            void** ppEntry = reinterpret_cast<void**>(&pEntry->u1.Function);
            void* pfnWatched = WatchedFor(*ppEntry);
            if (pfnWatched != nullptr && Patch(ppEntry, pfnWatched) && IsReceive(pfnWatched)) {
                bReceive = true;
            }
        }
    }
    return bReceive;
}

// The delay-load table: an entry holds a stub until its first call, so the
// function is told by the name (or number) beside it.
bool PatchDelayImports(const BYTE* pBase, const IMAGE_NT_HEADERS* pNt)
{
    const IMAGE_DATA_DIRECTORY& dir = pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT];
    bool bReceive = false;
    if (dir.VirtualAddress == 0) {
        return false;
    }
    for (const auto* pImport = reinterpret_cast<const IMAGE_DELAYLOAD_DESCRIPTOR*>(pBase + dir.VirtualAddress);
         pImport->DllNameRVA != 0; ++pImport) {
        // Only the addresses relative to the image, which every linker of
        // this century writes.
        if ((pImport->Attributes.AllAttributes & 1) == 0 || pImport->ImportNameTableRVA == 0) {
            continue;
        }
        HMODULE hWinsock = WinsockModule(reinterpret_cast<const char*>(pBase + pImport->DllNameRVA));
        if (hWinsock == nullptr) {
            continue;
        }
        const auto* pNames = reinterpret_cast<const IMAGE_THUNK_DATA*>(pBase + pImport->ImportNameTableRVA);
        auto* pEntries = reinterpret_cast<IMAGE_THUNK_DATA*>(const_cast<BYTE*>(pBase) + pImport->ImportAddressTableRVA);
        for (; pNames->u1.AddressOfData != 0; ++pNames, ++pEntries) {
            const FARPROC pfnReal = IMAGE_SNAP_BY_ORDINAL(pNames->u1.Ordinal)
                                        ? GetProcAddress(hWinsock, MAKEINTRESOURCEA(IMAGE_ORDINAL(pNames->u1.Ordinal)))
                                        : GetProcAddress(hWinsock, reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(
                                                                       pBase + pNames->u1.AddressOfData)
                                                                       ->Name);
            void* pfnWatched = WatchedFor(AddressOf(pfnReal));
            if (pfnWatched != nullptr && Patch(reinterpret_cast<void**>(&pEntries->u1.Function), pfnWatched) &&
                IsReceive(pfnWatched)) {
                bReceive = true;
            }
        }
    }
    return bReceive;
}

// The one line said at start when no receive of WinINet's could be watched.
constexpr const char* kNotWatched =
    "the layer cannot watch WinINet's receives (wininet.dll imports no recv or WSARecv of Winsock that it could "
    "change), so these verdicts rest on WinINet's own judgement: a header block over 256 KiB or with a line of "
    "100 KiB or more, a connection that ends inside a header block, bytes that are not HTTP, an answer that no "
    "receive was seen for, and the header values kept, which are WinINet's text of them.";

const char* SetWatchOnce()
{
    HMODULE hWinsock = GetModuleHandleW(L"ws2_32.dll");
    if (hWinsock == nullptr) {
        hWinsock = LoadLibraryW(L"ws2_32.dll");
    }
    HMODULE hWininet = GetModuleHandleW(L"wininet.dll");
    if (hWininet == nullptr) {
        hWininet = LoadLibraryW(L"wininet.dll");
    }
    if (hWinsock == nullptr || hWininet == nullptr) {
        return kNotWatched;
    }
    g_pfnRecv.store(ProcAs<RecvFunction>(GetProcAddress(hWinsock, "recv")), std::memory_order_release);
    g_pfnWsaRecv.store(ProcAs<WsaRecvFunction>(GetProcAddress(hWinsock, "WSARecv")), std::memory_order_release);
    g_pfnClose.store(ProcAs<CloseFunction>(GetProcAddress(hWinsock, "closesocket")), std::memory_order_release);
    if (g_pfnRecv.load() == nullptr || g_pfnWsaRecv.load() == nullptr || g_pfnClose.load() == nullptr) {
        return kNotWatched;
    }
    const auto* pBase = reinterpret_cast<const BYTE*>(hWininet);
    const auto* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pBase);
    if (pDos->e_magic != IMAGE_DOS_SIGNATURE) {
        return kNotWatched;
    }
    const auto* pNt = reinterpret_cast<const IMAGE_NT_HEADERS*>(pBase + pDos->e_lfanew);
    const bool bImports = PatchImports(pBase, pNt);
    const bool bDelayImports = PatchDelayImports(pBase, pNt);
    if (!bImports && !bDelayImports) {
        return kNotWatched;
    }
    g_bWatching.store(true, std::memory_order_release);
    return "";
}

}  // namespace

const char* SetAnswerWatch()
{
    static const char* const s_pszNotice = SetWatchOnce();
    return s_pszNotice;
}

CAnswerWatch::CAnswerWatch(HINTERNET hRequest)
{
    SetAnswerWatch();
    // The URL's scheme is enough; a buffer too small for the whole URL fails
    // with the size it needs, so the whole is asked for then.
    std::wstring strUrl(64, L'\0');
    DWORD dwBytes = static_cast<DWORD>(strUrl.size() * sizeof(wchar_t));
    bool bUrl = InternetQueryOptionW(hRequest, INTERNET_OPTION_URL, strUrl.data(), &dwBytes) != FALSE;
    if (!bUrl && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        strUrl.assign(dwBytes / sizeof(wchar_t) + 1, L'\0');
        dwBytes = static_cast<DWORD>(strUrl.size() * sizeof(wchar_t));
        bUrl = InternetQueryOptionW(hRequest, INTERNET_OPTION_URL, strUrl.data(), &dwBytes) != FALSE;
    }
    m_bSecure = bUrl && port::EqualsNoCaseAscii(std::wstring_view(strUrl).substr(0, 6), std::wstring_view(L"https:"));
    m_pPrevious = t_pWatch;
    t_pWatch = this;
}

CAnswerWatch::~CAnswerWatch()
{
    t_pWatch = m_pPrevious;
}

void CAnswerWatch::Saw(std::size_t nAnswers, std::uint64_t ullUnjudged, DWORD dwError, bool bEnded, std::size_t nBytes)
{
    m_bReceived = true;
    m_ullBytes += nBytes;
    m_bEnded = m_bEnded || bEnded;
    m_nAnswers += nAnswers;
    m_ullUnjudged += ullUnjudged;
    if (m_dwError == 0) {
        m_dwError = dwError;
    }
}

DWORD CAnswerWatch::Error(bool bAnswered) const
{
    if (!g_bWatching.load(std::memory_order_acquire) || m_bSecure) {
        return 0;
    }
    if (m_dwError != 0) {
        return m_dwError;
    }
    // An answer WinINet took although no header block of it ended: bytes of
    // one began and no more came (Wine's WinINet takes a receive that timed
    // out for the block's end), or the connection ended first.
    if (bAnswered && m_nAnswers == 0 && m_ullUnjudged == 0) {
        return m_bEnded || m_ullBytes > 0 ? ERROR_INTERNET_CONNECTION_ABORTED : ERROR_INTERNET_INTERNAL_ERROR;
    }
    return 0;
}

std::optional<FinalAnswerHead> CAnswerWatch::TakeAnswer()
{
    if (!g_bWatching.load(std::memory_order_acquire) || m_bSecure || Error(true) != 0) {
        return std::nullopt;
    }
    return std::exchange(m_answer, std::nullopt);
}

}  // namespace port::detail

namespace port {
const char* PrepareHttpJudgement()
{
    return detail::SetAnswerWatch();
}
}  // namespace port
