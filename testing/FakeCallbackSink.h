// A requester's callback sink for tests of the room user list service: the
// IUnknown part once, OnCallback left to each test. The test owns the
// object, so its count starts with the test's own reference: a count back at
// 1 means every reference the service took was given back. Counting is not
// interlocked; the service calls its requesters on its own thread only.
#pragma once

#include "ZRCommon.h"

namespace shdtest {

class CFakeCallbackSink : public IZRCallback {
public:
    HRESULT QueryInterface(REFIID riid, void** ppvObject) override
    {
        if (!ppvObject) {
            return E_POINTER;
        }
        *ppvObject = nullptr;
        if (riid == IID_IUnknown || riid == IID_IZRCallback) {
            *ppvObject = static_cast<IZRCallback*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++m_lRef); }
    ULONG Release() override { return static_cast<ULONG>(--m_lRef); }

    long m_lRef = 1;
};

}  // namespace shdtest
