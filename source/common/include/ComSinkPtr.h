// What the callback sinks stand on: the reference-counted object root and the
// object that supplies IUnknown, the transaction scope that traces each
// forwarded call, and the holder that a host embeds, one per sink.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <typeinfo>

#include "ZRCommon.h"
#include "port/crt.h"
#include "port/sync.h"

// ---------------------------------------------------------------- object root

// A lock that is made zero-filled and marked not initialised. No sink takes
// it; it is deleted only if someone ever initialised it.
struct CComSinkCriticalSection {
    CComSinkCriticalSection() : m_bInitialized(false) { std::memset(&m_sec, 0, sizeof(m_sec)); }
    ~CComSinkCriticalSection()
    {
        if (m_bInitialized) {
            m_bInitialized = false;
            DeleteCriticalSection(&m_sec);
        }
    }
    CComSinkCriticalSection(const CComSinkCriticalSection&) = delete;
    CComSinkCriticalSection& operator=(const CComSinkCriticalSection&) = delete;

    CRITICAL_SECTION m_sec;
    bool m_bInitialized;
};

// References may be taken and dropped on any thread.
struct CComMultiThreadModel {
    static LONG Increment(volatile LONG* p) { return InterlockedIncrement(p); }
    static LONG Decrement(volatile LONG* p) { return InterlockedDecrement(p); }
    using AutoDeleteCriticalSection = CComSinkCriticalSection;
};

template <class ThreadModel>
class CComObjectRootEx {
public:
    CComObjectRootEx() : m_lRef(0) {}
    CComObjectRootEx(const CComObjectRootEx&) = delete;
    CComObjectRootEx& operator=(const CComObjectRootEx&) = delete;

    LONG InternalAddRef() { return ThreadModel::Increment(&m_lRef); }
    LONG InternalRelease() { return ThreadModel::Decrement(&m_lRef); }

    volatile LONG m_lRef;
    typename ThreadModel::AutoDeleteCriticalSection m_critsec;
};

// The object that is created and handed out: Base is a sink, which names its
// interface (Interface) and that interface's identifier (SinkIID()).
template <class Base>
class CComObjectNoLock final : public Base {
public:
    // The count during teardown: a reference taken and given back while the
    // object is being destroyed cannot bring it to 0 and destroy it twice.
    static constexpr LONG TEARDOWN_REF = -(std::numeric_limits<LONG>::max() / 2);  // 0xC0000001

    CComObjectNoLock() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override
    {
        if (ppvObject == nullptr) {
            return E_POINTER;
        }
        *ppvObject = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, Base::SinkIID())) {
            return E_NOINTERFACE;
        }
        typename Base::Interface* pInterface = this;
        *ppvObject = pInterface;
        AddRef();
        return S_OK;
    }

    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(this->InternalAddRef()); }

    ULONG STDMETHODCALLTYPE Release() override
    {
        LONG lRef = this->InternalRelease();
        if (lRef == 0) {
            this->m_lRef = TEARDOWN_REF;
            delete this;
        }
        return static_cast<ULONG>(lRef);
    }

private:
    ~CComObjectNoLock() = default;
};

// ---------------------------------------------------------------- transaction scope

// Opens a performance transaction when made and closes it when it ends, also
// when the traced call throws.
class CPerfTransScope {
public:
    CPerfTransScope(const CZRStringW& strName, const wchar_t* pszFile, int nLine, const wchar_t* pszFunction,
                    int nThreshold, int nLevel)
        : m_strName(strName),
          m_pszFile(pszFile),
          m_nLine(nLine),
          m_pszFunction(pszFunction),
          m_llBegin(0),
          m_nThreshold(nThreshold),
          m_nLevel(nLevel)
    {
        m_llBegin = Util::Perf::RecordTransBegin(m_pszFile, m_nLine, m_nLevel, m_pszFunction, m_strName + L".Begin");
    }

    ~CPerfTransScope()
    {
        // A destructor that throws while an exception passes would end the
        // program; a lost end record is the smaller harm.
        try {
            Util::Perf::RecordTransEnd(m_llBegin, m_pszFile, m_nLine, m_nLevel, m_pszFunction, m_strName + L".End",
                                       m_nThreshold);
        } catch (...) {
        }
    }

    CPerfTransScope(const CPerfTransScope&) = delete;
    CPerfTransScope& operator=(const CPerfTransScope&) = delete;

    CZRStringW m_strName;
    const wchar_t* m_pszFile;
    int m_nLine;
    const wchar_t* m_pszFunction;
    LONGLONG m_llBegin;
    int m_nThreshold;  // the end record's last argument
    int m_nLevel;      // the third argument of both records
};

// ---------------------------------------------------------------- naming

namespace ZRSinkNaming {

// The host class as the transaction's function text names it.
template <class T>
const std::wstring& HostClassName()
{
    static const std::wstring s_strName = [] {
        const char* pszMangled = typeid(T).name();
        int nStatus = 0;
        char* pszDemangled = abi::__cxa_demangle(pszMangled, nullptr, nullptr, &nStatus);
        std::string strName = (nStatus == 0 && pszDemangled != nullptr) ? pszDemangled : pszMangled;
        std::free(pszDemangled);
        return crt::FromUtf8(strName);
    }();
    return s_strName;
}

// "Sink<class Host>::Operation"
template <class T>
std::wstring FunctionText(const wchar_t* pszSink, const wchar_t* pszOperation)
{
    return std::wstring(pszSink) + L"<class " + HostClassName<T>() + L">::" + pszOperation;
}

// A number that names the bound member function. Under the Itanium C++ ABI a
// member-function pointer is {ptr, adj}: ptr is the function's code address
// when its low bit is 0. A virtual function's ptr is one more than its slot's
// offset in the virtual table; the code that the slot reaches is no name for
// it, since functions of identical code may share it, so the slot and the
// adjustment name it instead (an odd number, never a code address).
template <class Pfn>
ULONGLONG CodeAddress(Pfn pfn)
{
#if defined(__GXX_ABI_VERSION) && (defined(__x86_64__) || defined(__i386__))
    struct ItaniumMemberPointer {
        std::uintptr_t ptr;
        std::ptrdiff_t adj;
    };
    static_assert(sizeof(Pfn) == sizeof(ItaniumMemberPointer));
    ItaniumMemberPointer rep;
    std::memcpy(&rep, &pfn, sizeof(rep));
    if ((rep.ptr & 1) == 0) {
        return rep.ptr;
    }
    return (static_cast<ULONGLONG>(rep.adj) << 32) ^ rep.ptr;
#else
    // Elsewhere the representation's bytes are hashed (FNV-1a): stable for
    // one function and different for different ones in practice.
    unsigned char bytes[sizeof(Pfn)];
    std::memcpy(bytes, &pfn, sizeof(Pfn));
    ULONGLONG ullHash = 14695981039346656037ull;
    for (unsigned char b : bytes) {
        ullHash = (ullHash ^ b) * 1099511628211ull;
    }
    return ullHash;
#endif
}

// "*.COMSINK-<operation><Addr-0x<hex>>"
inline CZRStringW TransactionName(const wchar_t* pszOperation, ULONGLONG ullAddress)
{
    CZRStringW strAddress;
    strAddress.Format(L"Addr-0x%llx", ullAddress);
    return CZRStringW(L"*.COMSINK-") + pszOperation + (L"<" + strAddress + L">");
}

}  // namespace ZRSinkNaming

// ---------------------------------------------------------------- sinks

// What both sink families share: the host, the bound member function, and
// the traced forwarding of one call. A family names its interface, the
// signature of the host operation, and the source path and line that its
// assertions and performance records report.
template <class T, class Itf, class PFN>
class CZRSinkBase : public CComObjectRootEx<CComMultiThreadModel>, public Itf {
public:
    using HostType = T;
    using Interface = Itf;
    using PFN_CALLBACK = PFN;

    T* GetHost() const { return m_pHost; }

    void SetHost(T* pHost) { m_pHost = pHost; }

    void ClearCallback() { m_pfnCallback = nullptr; }

    // Kept for the sink's interface layout; nothing calls them.
    virtual HRESULT ReservedSlot1() { return 0; }
    virtual void ReservedSlot2() {}

    T* m_pHost = nullptr;
    PFN m_pfnCallback = nullptr;

protected:
    ~CZRSinkBase() = default;

    void SetCallback(PFN pfn, const wchar_t* pszFile, int nLine)
    {
        if (m_pHost == nullptr) {
            ZRAssert(L"m_pHost != NULL", pszFile, nLine);
        }
        m_pfnCallback = pfn;
    }

    // A sink without host or bound function answers 0 and records nothing.
    template <class... Args>
    HRESULT Forward(const wchar_t* pszOperation, const wchar_t* pszFile, int nLine, const wchar_t* pszFunction,
                    Args... args)
    {
        if (m_pHost == nullptr || m_pfnCallback == nullptr) {
            return S_OK;
        }
        CPerfTransScope scope(ZRSinkNaming::TransactionName(pszOperation, ZRSinkNaming::CodeAddress(m_pfnCallback)),
                              pszFile, nLine, pszFunction, 50, 2);
        return (m_pHost->*m_pfnCallback)(args...);
    }
};

// ---------------------------------------------------------------- holders

template <class T>
class CComPtrBase {
public:
    T* p;  // owns one counted reference, or is null

protected:
    CComPtrBase() : p(nullptr) {}
    ~CComPtrBase()
    {
        if (p != nullptr) {
            p->Release();
        }
    }
    CComPtrBase(const CComPtrBase&) = delete;
    CComPtrBase& operator=(const CComPtrBase&) = delete;
};

template <class T>
class CComPtr : public CComPtrBase<T> {
protected:
    CComPtr() = default;
};

// Holds the one sink of its host from the host's construction to its
// destruction. CComSink is a sink class (CZRCallback<T> or CZRTimerCallback<T>).
template <class CComSink>
class CComSinkPtr : public CComPtr<CComSink> {
public:
    using HostType = typename CComSink::HostType;
    using Interface = typename CComSink::Interface;

    explicit CComSinkPtr(HostType* pHost)
    {
        if (pHost == nullptr) {
            ZRAssert(L"pHost", s_pszFile, 27);
        }
        this->p = new CComObjectNoLock<CComSink>();
        this->p->AddRef();
        this->p->SetHost(pHost);
    }

    // Late calls through a reference that someone else still holds find no
    // host and no function, and do nothing.
    ~CComSinkPtr()
    {
        if (this->p != nullptr) {
            this->p->SetHost(nullptr);
            this->p->ClearCallback();
        }
    }

    CComSink* operator->() const
    {
        if (this->p == nullptr) {
            ZRAssert(L"CComPtr<CComSink>::p!=NULL", s_pszFile, 54);
        }
        if (this->p == nullptr || this->p->GetHost() == nullptr) {
            ZRAssert(L"CComPtr<CComSink>::p->GetHost() != NULL", s_pszFile, 55);
        }
        return this->p;
    }

    // The sink's interface, without a reference added: whoever keeps it takes
    // a reference of its own.
    Interface* GetInterface() const
    {
        if (this->p == nullptr || this->p->GetHost() == nullptr) {
            ZRAssert(L"CComPtr<CComSink>::p->GetHost() != NULL", s_pszFile, 60);
        }
        return this->p;
    }

private:
    static constexpr const wchar_t* s_pszFile = L"source\\common\\include\\ComSinkPtr";
};
