// Hands the test-case manager the plan's test cases one at a time.
#pragma once

#include <cstddef>

#include "CRunMonitor.h"
#include "CTestCaseMgr.h"
#include "RunPlan.h"
#include "SuiteSettings.h"

namespace shdapp {

// Keeps at most one test case waiting in the manager's list: the next one of
// the plan is made when the one before it has been judged and deleted, so
// that a long --repeat holds one test case at a time, not all of them, and a
// run that is to stop at its first failure has nothing left to take back.
// The plan, the settings, the monitor and the manager must outlive it.
class CPlanFeeder {
public:
    // bFailFast: no test case follows a Failed verdict.
    CPlanFeeder(const CRunPlan& plan, const CSuiteSettings& settings, CRunMonitor& monitor, CTestCaseMgr& testCaseMgr,
                bool bFailFast = false);
    CPlanFeeder(const CPlanFeeder&) = delete;
    CPlanFeeder& operator=(const CPlanFeeder&) = delete;

    // Adds the next test case of the plan, if any is left.
    void AddNext();

private:
    void OnEnded(bool bPassed);

    const CRunPlan& m_plan;
    const CSuiteSettings& m_settings;
    CRunMonitor& m_monitor;
    CTestCaseMgr& m_testCaseMgr;
    const bool m_bFailFast;
    std::size_t m_nNext = 0;
};

}  // namespace shdapp
