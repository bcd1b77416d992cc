/*
 * Chains the plan's test cases: each carries a callback that adds its successor, until the index
 * reaches the plan's count.
 */
#include "PlanFeeder.h"

#include <memory>

#include "TestCatalog.h"

namespace shdapp {

CPlanFeeder::CPlanFeeder(const CRunPlan& plan, CRunMonitor& monitor, CTestCaseMgr& testCaseMgr)
    : m_plan(plan), m_monitor(monitor), m_testCaseMgr(testCaseMgr)
{
}

void CPlanFeeder::AddNext()
{
    if (m_nNext >= m_plan.Count()) {
        return;
    }
    const CCatalogEntry& entry = m_plan.EntryAt(m_nNext);
    m_testCaseMgr.AddTestCase(new CObservedTestCase(std::unique_ptr<ITestCase>(CreateTestCase(entry)), m_monitor,
                                                    entry.pszSuite, m_plan.NameAt(m_nNext), [this] { AddNext(); }));
    // Last, so that a throw above leaves this entry next.
    ++m_nNext;
}

}  // namespace shdapp
