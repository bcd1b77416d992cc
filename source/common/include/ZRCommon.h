// The common library: thread bookkeeping, assertion reporter, timer service,
// performance recorder, key/value data container, strings and number text.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "port/types.h"

#if defined(_WIN32) && defined(ZRCOMMON_BUILD)
#define ZRCOMMON_API __declspec(dllexport)
#elif defined(_WIN32)
#define ZRCOMMON_API __declspec(dllimport)
#elif defined(ZRCOMMON_BUILD)
#define ZRCOMMON_API __attribute__((visibility("default")))
#else
#define ZRCOMMON_API
#endif

// ---------------------------------------------------------------- interfaces

// {6A1C3E52-7F0B-4D8E-9C21-5B7D0E4F8A13}
inline constexpr IID IID_IZRData = {0x6A1C3E52, 0x7F0B, 0x4D8E, {0x9C, 0x21, 0x5B, 0x7D, 0x0E, 0x4F, 0x8A, 0x13}};

// A key/value container; an array is a container used only through GetCount,
// AppendItem and GetItem. Every interface handed out carries one reference.
// Keys keep the order in which they were first set; setting a key again
// replaces its value (of any kind) in place. Keys and texts are read up to
// their first zero and copied; a null key or text reads as empty text.
// Failed getters leave a number untouched and set pointers to null.
// A container is not locked: one thread at a time uses it.
struct IZRData : IUnknown {
    virtual HRESULT GetDWord(BSTR key, DWORD* pValue) = 0;
    // The text stays the container's: the caller copies it and frees nothing.
    virtual HRESULT GetString(BSTR key, BSTR* pValue) = 0;
    // Number of items appended with AppendItem; keys are not counted.
    virtual HRESULT GetCount(DWORD* pCount) = 0;
    virtual HRESULT SetDWord(BSTR key, DWORD value) = 0;
    virtual HRESULT SetString(BSTR key, BSTR value) = 0;
    // A new empty item at the end; the container keeps a reference of its own.
    virtual HRESULT AppendItem(IZRData** ppItem) = 0;
    // A new empty array under key, replacing what the key held before.
    virtual HRESULT AddArray(BSTR key, IZRData** ppArray) = 0;
    virtual HRESULT GetArray(BSTR key, IZRData** ppArray) = 0;
    virtual HRESULT GetItem(DWORD index, IZRData** ppItem) = 0;
};

// {D6B6842B-C5CA-4516-A4A2-3C90C5FD4C44}
inline constexpr IID IID_IZRCallback = {0xD6B6842B, 0xC5CA, 0x4516, {0xA4, 0xA2, 0x3C, 0x90, 0xC5, 0xFD, 0x4C, 0x44}};
struct IZRCallback : IUnknown {
    virtual HRESULT OnCallback(LONG nCode, IZRData* pData) = 0;
};

// {0AB2C872-5004-4948-83F6-B1D965D446F4}
inline constexpr IID IID_IZRTimerCallback = {0x0AB2C872,
                                             0x5004,
                                             0x4948,
                                             {0x83, 0xF6, 0xB1, 0xD9, 0x65, 0xD4, 0x46, 0xF4}};
struct IZRTimerCallback : IUnknown {
    virtual HRESULT OnTimer(UINT nTimerId) = 0;
};

// ---------------------------------------------------------------- assertions

// Reports a failed condition with its file and line on standard error, then returns.
ZRCOMMON_API void ZRAssert(const wchar_t* message, const wchar_t* file, int line);

namespace Util::Misc {
ZRCOMMON_API void SetMainAndLogicThreadId(DWORD dwMainThreadId, DWORD dwLogicThreadId);
ZRCOMMON_API DWORD GetMainThreadId();
ZRCOMMON_API DWORD GetLogicThreadId();
// Drops whatever the library still holds for the calling thread (its timer
// registrations and their sink references) before the program goes.
ZRCOMMON_API void ClearDeadQueue();
}  // namespace Util::Misc

// ---------------------------------------------------------------- timers

namespace ZRTimer {
// The sink's OnTimer(nTimerId) runs once per interval on the calling thread
// while it dispatches messages. The service holds a reference on the sink
// until the registration is erased. A registration is named by the calling
// thread, the sink and the identifier; setting it again keeps one registration
// and one reference and restarts the period with the new interval.
// A thread that ends gives back the references of its registrations.
// E_POINTER for a null sink, E_FAIL when no timer could be made.
ZRCOMMON_API HRESULT SetInterval(UINT nElapseMs, IZRTimerCallback* pCallback, UINT nTimerId);
// S_OK when a registration of the calling thread was ended, S_FALSE when there
// was none. Safe from inside the sink's own OnTimer.
ZRCOMMON_API HRESULT EraseTimerCallback(IZRTimerCallback* pCallback, UINT nTimerId);
}  // namespace ZRTimer

// ---------------------------------------------------------------- performance

// An in-memory recorder of the most recent transaction records. Begin returns
// a fresh nonzero handle; End returns 0.
namespace Util::Perf {
ZRCOMMON_API LONGLONG RecordTransBegin(const wchar_t* file, int line, int level, const wchar_t* function,
                                       const wchar_t* text);
ZRCOMMON_API LONGLONG RecordTransEnd(LONGLONG handle, const wchar_t* file, int line, int level, const wchar_t* function,
                                     const wchar_t* text, int threshold);
}  // namespace Util::Perf

// ---------------------------------------------------------------- data

namespace Util::Data {
ZRCOMMON_API HRESULT CreateZRData(IZRData** ppData);
}  // namespace Util::Data

// ---------------------------------------------------------------- strings

class ZRCOMMON_API CZRStringW {
public:
    CZRStringW();
    CZRStringW(const wchar_t* psz);
    CZRStringW(const CZRStringW& other);
    ~CZRStringW();

    CZRStringW& operator=(const wchar_t* psz);
    CZRStringW& operator=(const CZRStringW& other);

    operator const wchar_t*() const;
    int GetLength() const;

    // Windows wide printf rules.
    void Format(const wchar_t* fmt, ...);
    // First position at or after start, or -1.
    int Find(const wchar_t* text, int start = 0) const;
    CZRStringW Mid(int first, int count) const;
    CZRStringW& Trim();

    friend ZRCOMMON_API CZRStringW operator+(const CZRStringW& a, const CZRStringW& b);
    friend ZRCOMMON_API CZRStringW operator+(const CZRStringW& a, const wchar_t* b);
    friend ZRCOMMON_API CZRStringW operator+(const wchar_t* a, const CZRStringW& b);
    friend ZRCOMMON_API bool operator==(const CZRStringW& a, const wchar_t* b);
    friend ZRCOMMON_API bool operator!=(const CZRStringW& a, const wchar_t* b);

private:
    std::wstring m_str;
};

class ZRCOMMON_API CZRBSTR {
public:
    CZRBSTR(const wchar_t* psz);
    CZRBSTR(const CZRStringW& str);
    CZRBSTR(const CZRBSTR&) = delete;
    CZRBSTR& operator=(const CZRBSTR&) = delete;
    ~CZRBSTR();

    operator wchar_t*() const;
    operator BSTR*() = delete;

private:
    BSTR m_bstr;
};

// Decimal text to a 32-bit unsigned value in *pdwValue. Returns TRUE when the
// whole text was a number that fits. White space around the number and one
// leading '+' are allowed. Digits followed by other text store the number read
// so far and return FALSE. Empty or null text, text without leading digits,
// a '-' sign, and a number above 4294967295 leave *pdwValue as it was and
// return FALSE.
ZRCOMMON_API BOOL StrToDWord(const wchar_t* pszText, DWORD* pdwValue);
