// Base of every suite: one suite class offers numbered sub-tests, each a run
// function and a check function of the suite, and one object runs the single
// sub-test whose index it was made with. T is the deriving suite itself.
#pragma once

#include <map>

#include "ITestCase.h"
#include "ReasonLine.h"
#include "port/crt.h"
#include "port/types.h"

template <typename T>
class CMutliTestCases : public ITestCase {
public:
    using PFN_SUBTEST = BOOL (T::*)();

    explicit CMutliTestCases(DWORD dwIndex) : m_dwIndex(dwIndex), m_pCallBack(nullptr) {}

    ~CMutliTestCases() override = default;

    CMutliTestCases(const CMutliTestCases&) = delete;
    CMutliTestCases& operator=(const CMutliTestCases&) = delete;

    void SetCallBack(ITestCaseCallBack* pCallBack) override { m_pCallBack = pCallBack; }

    // A suite registers its sub-tests here: m_mapRunFunc[k] and
    // m_mapCheckFunc[k] for each index k it offers (the last assignment wins).
    void Init() override {}

    // A run function leads to exactly one OnTestCaseFinished through
    // m_pCallBack, before it returns or later from a handler on the main thread.
    BOOL Run() override
    {
        const auto it = m_mapRunFunc.find(m_dwIndex);
        if (it != m_mapRunFunc.end()) {
            return (GetThis()->*(it->second))();
        }
        // Nothing will run, so the end is reported at once: otherwise the
        // manager would wait for it for ever. Check still fails it.
        if (m_pCallBack != nullptr) {
            m_pCallBack->OnTestCaseFinished();
        }
        return FALSE;
    }

    // A registered check function is always called: it prints its findings
    // for the reader. A sub-test without a run function never ran, though, so
    // it cannot pass, whatever the check function says.
    BOOL Check() override
    {
        const auto it = m_mapCheckFunc.find(m_dwIndex);
        if (it == m_mapCheckFunc.end()) {
            PrintVerdictReason(crt::format(L"sub-test %u has no check function", m_dwIndex));
            return FALSE;
        }
        const BOOL bPassed = (GetThis()->*(it->second))();
        if (m_mapRunFunc.find(m_dwIndex) == m_mapRunFunc.end()) {
            PrintVerdictReason(crt::format(L"sub-test %u has no run function, so it never ran", m_dwIndex));
            return FALSE;
        }
        return bPassed;
    }

    virtual T* GetThis() = 0;

protected:
    std::map<DWORD, PFN_SUBTEST> m_mapRunFunc;
    std::map<DWORD, PFN_SUBTEST> m_mapCheckFunc;
    const DWORD m_dwIndex;           // the sub-test this object runs
    ITestCaseCallBack* m_pCallBack;  // not owned; null until SetCallBack
};
