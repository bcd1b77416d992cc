// An entry of a loaded module's import table: where the module's calls of
// one function of another DLL go. The layer points a few of WinINet's
// entries at functions of its own that pass every call on.
#pragma once

#include "port/windows.h"

namespace port::detail {

// The entry through which pszModule calls pszDll's function pszName (or its
// wOrdinal, where imported by number); null when the module is not loaded or
// imports no such function that way.
void** FindImportEntry(const wchar_t* pszModule, const char* pszDll, const char* pszName, WORD wOrdinal);

// Stores *ppEntry in *ppPrevious and points the entry at pfnNew; false when
// the page cannot be written. A thread calling through the entry meanwhile
// takes the old one or the new one, both whole.
bool PointImportEntry(void** ppEntry, void* pfnNew, void** ppPrevious);

}  // namespace port::detail
