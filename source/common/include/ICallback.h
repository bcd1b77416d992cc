// The callback sink: carries OnCallback into a member function of its host,
// each call traced as a performance transaction, and the holder of one.
#pragma once

#include "ComSinkPtr.h"
#include "ZRCommon.h"

template <class T>
class CZRCallback : public CZRSinkBase<T, IZRCallback, HRESULT (T::*)(LONG nCode, IZRData* pData)> {
public:
    static const IID& SinkIID() { return IID_IZRCallback; }

    void SetCallback(typename CZRCallback::PFN_CALLBACK pfn)
    {
        CZRCallback::CZRSinkBase::SetCallback(pfn, s_pszFile, s_nLine);
    }

    HRESULT OnCallback(LONG nCode, IZRData* pData) override
    {
        return this->Forward(L"OnCallback", s_pszFile, s_nLine, FunctionText(), nCode, pData);
    }

    // "CZRCallback<class Host>::OnCallback", made once per host class.
    static const wchar_t* FunctionText()
    {
        static const std::wstring s_strText = ZRSinkNaming::FunctionText<T>(L"CZRCallback", L"OnCallback");
        return s_strText.c_str();
    }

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
