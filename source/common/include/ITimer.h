// The timer sink: carries the timer service's OnTimer into a member function
// of its host, each tick traced as a performance transaction, and the holder
// of one.
#pragma once

#include "ComSinkPtr.h"
#include "ZRCommon.h"

template <class T>
class CZRTimerCallback : public CZRSinkBase<T, IZRTimerCallback, HRESULT (T::*)(UINT nTimerId)> {
public:
    static const IID& SinkIID() { return IID_IZRTimerCallback; }

    void SetCallback(typename CZRTimerCallback::PFN_CALLBACK pfn)
    {
        CZRTimerCallback::CZRSinkBase::SetCallback(pfn, s_pszFile, s_nLine);
    }

    HRESULT OnTimer(UINT nTimerId) override
    {
        return this->Forward(L"OnTimer", s_pszFile, s_nLine, FunctionText(), nTimerId);
    }

    // "CZRTimerCallback<class Host>::OnTimer", made once per host class.
    static const wchar_t* FunctionText()
    {
        static const std::wstring s_strText = ZRSinkNaming::FunctionText<T>(L"CZRTimerCallback", L"OnTimer");
        return s_strText.c_str();
    }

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
