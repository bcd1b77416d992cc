// Hands the test-case manager the plan's test cases one at a time.
#pragma once

#include <cstddef>

#include "CRunMonitor.h"
#include "CTestCaseMgr.h"
#include "RunPlan.h"

namespace shdapp {

// Keeps one test case waiting in the manager's list: the next one of the
// plan is made when the current one begins, so that a long --repeat holds
// two test cases at a time, not all of them. The plan, the monitor and the
// manager must outlive it.
class CPlanFeeder {
public:
    CPlanFeeder(const CRunPlan& plan, CRunMonitor& monitor, CTestCaseMgr& testCaseMgr);
    CPlanFeeder(const CPlanFeeder&) = delete;
    CPlanFeeder& operator=(const CPlanFeeder&) = delete;

    // Adds the next test case of the plan, if any is left.
    void AddNext();

private:
    const CRunPlan& m_plan;
    CRunMonitor& m_monitor;
    CTestCaseMgr& m_testCaseMgr;
    std::size_t m_nNext = 0;
};

}  // namespace shdapp
