#include "import_entry_win.h"

#include <atomic>
#include <cstring>
#include <string>

#include "port/ascii.h"

namespace port::detail {

void** FindImportEntry(const wchar_t* pszModule, const char* pszDll, const char* pszName, WORD wOrdinal)
{
    const auto* pBase = reinterpret_cast<const BYTE*>(GetModuleHandleW(pszModule));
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
    const std::string strDll = port::AsciiLower(std::string(pszDll));
    for (const auto* pImport = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(pBase + imports.VirtualAddress);
         pImport->Name != 0; ++pImport) {
        const char* pszName2 = reinterpret_cast<const char*>(pBase + pImport->Name);
        if (port::AsciiLower(std::string(pszName2)) != strDll || pImport->OriginalFirstThunk == 0) {
            continue;
        }
        const auto* pNames = reinterpret_cast<const IMAGE_THUNK_DATA*>(pBase + pImport->OriginalFirstThunk);
        auto* pEntries = reinterpret_cast<IMAGE_THUNK_DATA*>(const_cast<BYTE*>(pBase) + pImport->FirstThunk);
        for (; pNames->u1.AddressOfData != 0; ++pNames, ++pEntries) {
            const bool bFound =
                IMAGE_SNAP_BY_ORDINAL(pNames->u1.Ordinal)
                    ? IMAGE_ORDINAL(pNames->u1.Ordinal) == wOrdinal
                    : std::strcmp(reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(pBase + pNames->u1.AddressOfData)->Name,
                                  pszName) == 0;
            if (bFound) {
                return reinterpret_cast<void**>(&pEntries->u1.Function);
            }
        }
    }
    return nullptr;
}

bool PointImportEntry(void** ppEntry, void* pfnNew, void** ppPrevious)
{
    DWORD dwOld = 0;
    if (!VirtualProtect(ppEntry, sizeof *ppEntry, PAGE_READWRITE, &dwOld)) {
        return false;
    }
    *ppPrevious = *ppEntry;
    // One aligned pointer: the new function finds the old one stored first.
    std::atomic_thread_fence(std::memory_order_release);
    *ppEntry = pfnNew;
    VirtualProtect(ppEntry, sizeof *ppEntry, dwOld, &dwOld);
    return true;
}

}  // namespace port::detail
