// The callback sink: carries OnCallback into a member function of its host,
// each call traced as a performance transaction, and the holder of one.
#pragma once

#include "ComSinkPtr.h"
#include "ZRCommon.h"

template <class T>
class CZRCallback : public CComObjectRootEx<CComMultiThreadModel>, public IZRCallback {
public:
    using HostType = T;
    using Interface = IZRCallback;
    typedef HRESULT (T::*PFN_CALLBACK)(LONG nCode, IZRData* pData);

    static const IID& SinkIID() { return IID_IZRCallback; }

    CZRCallback() : m_pHost(nullptr), m_pfnCallback(nullptr) {}

    T* GetHost() const { return m_pHost; }

    void SetHost(T* pHost) { m_pHost = pHost; }

    void SetCallback(PFN_CALLBACK pfn)
    {
        if (m_pHost == nullptr) {
            ZRAssert(L"m_pHost != NULL", s_pszFile, s_nLine);
        }
        m_pfnCallback = pfn;
    }

    void ClearCallback() { m_pfnCallback = nullptr; }

    HRESULT OnCallback(LONG nCode, IZRData* pData) override
    {
        if (m_pHost == nullptr || m_pfnCallback == nullptr) {
            return S_OK;
        }
        CPerfTransScope scope(ZRSinkNaming::TransactionName(L"OnCallback",
                                                            ZRSinkNaming::CodeAddress(m_pfnCallback)),
                              s_pszFile, s_nLine, FunctionText(), 50, 2);
        return (m_pHost->*m_pfnCallback)(nCode, pData);
    }

    // Kept for the sink's interface layout; nothing calls them.
    virtual HRESULT ReservedSlot1() { return 0; }
    virtual void ReservedSlot2() {}

    // "CZRCallback<class Host>::OnCallback", made once per host class.
    static const wchar_t* FunctionText()
    {
        static const std::wstring s_strText = ZRSinkNaming::FunctionText<T>(L"CZRCallback", L"OnCallback");
        return s_strText.c_str();
    }

    T* m_pHost;
    PFN_CALLBACK m_pfnCallback;

protected:
    ~CZRCallback() = default;

private:
    static constexpr const wchar_t* s_pszFile = L"source\\common\\include\\ICallback";
    static constexpr int s_nLine = 37;
};

template <class T>
class CZRCallbackPtr : public CComSinkPtr<CZRCallback<T>> {
public:
    explicit CZRCallbackPtr(T* pHost) : CComSinkPtr<CZRCallback<T>>(pHost) {}
};
