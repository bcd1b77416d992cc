// The watch on WinINet's receives. WinINet calls Winsock's recv through its
// import table; the layer points that entry, once, at a function of its own
// that passes every call on and shows what it received to the watch of the
// calling thread, if any. A synchronous send receives on the sending thread,
// so the bytes of one request reach its own watch and no other.
//
// Only the bytes of the connection that received last are judged: that of
// the final answer (a redirect that WinINet followed on a new connection
// received earlier). On it, interim answers and answers of a stated length
// are stepped over; an answer whose body runs to the close, or comes in
// chunks, is the last one on its connection.
#include "answer_watch_win.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "port/ascii.h"

namespace port::detail {

namespace {

// A header block is far smaller (the Linux layer refuses one over 256 KiB);
// what is past the bound is not judged.
constexpr std::size_t kWatchedBytes = 1024 * 1024;

using RecvFunction = int(WSAAPI*)(SOCKET, char*, int, int);
std::atomic<RecvFunction> g_pfnRecv{nullptr};  // written once, before the entry is changed

thread_local CAnswerWatch* t_pWatch = nullptr;

int WSAAPI WatchedRecv(SOCKET s, char* pBuffer, int nLength, int nFlags)
{
    const int nResult = g_pfnRecv.load(std::memory_order_acquire)(s, pBuffer, nLength, nFlags);
    const int nError = nResult == SOCKET_ERROR ? WSAGetLastError() : 0;
    // A peek is read again by the receive that follows it.
    if (t_pWatch != nullptr && (nFlags & MSG_PEEK) == 0) {
        t_pWatch->Received(s, pBuffer, nResult, nError);
    }
    if (nResult == SOCKET_ERROR) {
        WSASetLastError(nError);
    }
    return nResult;
}

// The import entry of ws2_32's recv in wininet.dll, or null.
void** FindRecvEntry()
{
    const auto* pBase = reinterpret_cast<const BYTE*>(GetModuleHandleW(L"wininet.dll"));
    if (pBase == nullptr) {
        return nullptr;
    }
    const auto* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pBase);
    if (pDos->e_magic != IMAGE_DOS_SIGNATURE) {
        return nullptr;
    }
    const auto* pNt = reinterpret_cast<const IMAGE_NT_HEADERS*>(pBase + pDos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) {
        return nullptr;
    }
    for (const auto* pImport = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(pBase + imports.VirtualAddress);
         pImport->Name != 0; ++pImport) {
        const char* pszDll = reinterpret_cast<const char*>(pBase + pImport->Name);
        if (port::AsciiLower(std::string(pszDll)) != "ws2_32.dll" || pImport->OriginalFirstThunk == 0) {
            continue;
        }
        const auto* pNames = reinterpret_cast<const IMAGE_THUNK_DATA*>(pBase + pImport->OriginalFirstThunk);
        auto* pEntries = reinterpret_cast<IMAGE_THUNK_DATA*>(const_cast<BYTE*>(pBase) + pImport->FirstThunk);
        for (; pNames->u1.AddressOfData != 0; ++pNames, ++pEntries) {
            // recv is ordinal 16 of ws2_32 when imported by number.
            const bool bRecv =
                IMAGE_SNAP_BY_ORDINAL(pNames->u1.Ordinal)
                    ? IMAGE_ORDINAL(pNames->u1.Ordinal) == 16
                    : std::strcmp(reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(pBase + pNames->u1.AddressOfData)->Name,
                                  "recv") == 0;
            if (bRecv) {
                return reinterpret_cast<void**>(&pEntries->u1.Function);
            }
        }
    }
    return nullptr;
}

void SetWatch()
{
    void** ppEntry = FindRecvEntry();
    if (ppEntry == nullptr) {
        return;
    }
    DWORD dwOld = 0;
    if (!VirtualProtect(ppEntry, sizeof *ppEntry, PAGE_READWRITE, &dwOld)) {
        return;
    }
    g_pfnRecv.store(reinterpret_cast<RecvFunction>(*ppEntry), std::memory_order_release);
    // One aligned pointer: a thread that calls recv now takes the old entry
    // or the new one, both whole; the new one finds the old one stored.
    std::atomic_thread_fence(std::memory_order_release);
    *ppEntry = reinterpret_cast<void*>(&WatchedRecv);
    VirtualProtect(ppEntry, sizeof *ppEntry, dwOld, &dwOld);
}

// The end of the header block that begins at nFrom (just past its blank
// line), or npos when the bytes end first.
std::size_t BlockEnd(const std::string& strBytes, std::size_t nFrom)
{
    std::size_t nLine = nFrom;
    for (;;) {
        const std::size_t nEnd = strBytes.find('\n', nLine);
        if (nEnd == std::string::npos) {
            return std::string::npos;
        }
        const std::size_t nLength = nEnd - nLine;
        if (nLine > nFrom && (nLength == 0 || (nLength == 1 && strBytes[nLine] == '\r'))) {
            return nEnd + 1;
        }
        nLine = nEnd + 1;
    }
}

// The value of a header of the block, by its name in lower case; false when
// it is absent.
bool HeaderValue(const std::string& strBlock, const char* pszName, std::string& strValue)
{
    std::size_t nLine = strBlock.find('\n');
    while (nLine != std::string::npos && nLine + 1 < strBlock.size()) {
        const std::size_t nStart = nLine + 1;
        const std::size_t nEnd = strBlock.find('\n', nStart);
        const std::string strLine = strBlock.substr(nStart,
                                                    nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
        const std::size_t nColon = strLine.find(':');
        if (nColon != std::string::npos && port::AsciiLower(strLine.substr(0, nColon)) == pszName) {
            strValue = port::AsciiLower(
                std::string(port::Trim(std::string_view(strLine).substr(nColon + 1), std::string_view(" \t\r"))));
            return true;
        }
        nLine = nEnd;
    }
    return false;
}

// Whether the bytes of one connection, which ended after them, end inside a
// header block.
bool EndsInsideHeaderBlock(const std::string& strBytes)
{
    std::size_t nPos = 0;
    while (nPos < strBytes.size()) {
        // What is not an answer ("HTTP/1.1 200 ...") WinINet judges itself.
        const std::size_t nPrefix = std::min<std::size_t>(5, strBytes.size() - nPos);
        if (strBytes.compare(nPos, nPrefix, "HTTP/", nPrefix) != 0) {
            return false;
        }
        const std::size_t nEnd = BlockEnd(strBytes, nPos);
        if (nEnd == std::string::npos) {
            return true;
        }
        const std::string strBlock = strBytes.substr(nPos, nEnd - nPos);
        const std::size_t nSpace = strBlock.find(' ');
        if (nSpace == std::string::npos) {
            return false;
        }
        const int nStatus = std::atoi(strBlock.c_str() + nSpace + 1);
        if (nStatus >= 100 && nStatus < 200) {
            nPos = nEnd;
            continue;
        }
        std::string strValue;
        if (HeaderValue(strBlock, "transfer-encoding", strValue) ||
            !HeaderValue(strBlock, "content-length", strValue) || strValue.empty() ||
            strValue.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        const unsigned long long ullLength = std::strtoull(strValue.c_str(), nullptr, 10);
        if (ullLength > strBytes.size() - nEnd) {
            return false;  // the body is cut, not the header block
        }
        nPos = nEnd + static_cast<std::size_t>(ullLength);
    }
    return false;
}

}  // namespace

CAnswerWatch::CAnswerWatch()
{
    static std::once_flag s_once;
    std::call_once(s_once, SetWatch);
    m_pPrevious = t_pWatch;
    t_pWatch = this;
}

CAnswerWatch::~CAnswerWatch()
{
    t_pWatch = m_pPrevious;
}

void CAnswerWatch::Received(SOCKET s, const char* pBytes, int nResult, int nError)
{
    if (s != m_socket) {
        m_socket = s;
        m_strBytes.clear();
        m_bEnded = false;
        m_bOverflow = false;
    }
    if (nResult > 0) {
        const auto nBytes = static_cast<std::size_t>(nResult);
        if (m_strBytes.size() + nBytes > kWatchedBytes) {
            m_bOverflow = true;
        } else {
            m_strBytes.append(pBytes, nBytes);
        }
        return;
    }
    // A receive that would have waited, or was cut short, is no end.
    if (nResult == 0 || (nError != WSAEWOULDBLOCK && nError != WSAEINTR)) {
        m_bEnded = true;
    }
}

bool CAnswerWatch::HeaderBlockCut() const
{
    return m_bEnded && !m_bOverflow && !m_strBytes.empty() && EndsInsideHeaderBlock(m_strBytes);
}

}  // namespace port::detail
