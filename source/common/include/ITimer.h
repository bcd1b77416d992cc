// The timer sink: carries the timer service's OnTimer into a member function
// of its host, each tick traced as a performance transaction, and the holder
// of one.
#pragma once

#include "ComSinkPtr.h"
#include "ZRCommon.h"

template <class T>
class CZRTimerCallback : public CComObjectRootEx<CComMultiThreadModel>, public IZRTimerCallback {
public:
    using HostType = T;
    using Interface = IZRTimerCallback;
    typedef HRESULT (T::*PFN_CALLBACK)(UINT nTimerId);

    static const IID& SinkIID() { return IID_IZRTimerCallback; }

    CZRTimerCallback() : m_pHost(nullptr), m_pfnCallback(nullptr) {}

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

    HRESULT OnTimer(UINT nTimerId) override
    {
        if (m_pHost == nullptr || m_pfnCallback == nullptr) {
            return S_OK;
        }
        CPerfTransScope scope(ZRSinkNaming::TransactionName(L"OnTimer",
                                                            ZRSinkNaming::CodeAddress(m_pfnCallback)),
                              s_pszFile, s_nLine, FunctionText(), 50, 2);
        return (m_pHost->*m_pfnCallback)(nTimerId);
    }

    // Kept for the sink's interface layout; nothing calls them.
    virtual HRESULT ReservedSlot1() { return 0; }
    virtual void ReservedSlot2() {}

    // "CZRTimerCallback<class Host>::OnTimer", made once per host class.
    static const wchar_t* FunctionText()
    {
        static const std::wstring s_strText = ZRSinkNaming::FunctionText<T>(L"CZRTimerCallback", L"OnTimer");
        return s_strText.c_str();
    }

    T* m_pHost;
    PFN_CALLBACK m_pfnCallback;

protected:
    ~CZRTimerCallback() = default;

private:
    static constexpr const wchar_t* s_pszFile = L"source\\common\\include\\ITimer";
    static constexpr int s_nLine = 52;
};

template <class T>
class CZRTimerCallbackPtr : public CComSinkPtr<CZRTimerCallback<T>> {
public:
    explicit CZRTimerCallbackPtr(T* pHost) : CComSinkPtr<CZRTimerCallback<T>>(pHost) {}
};
