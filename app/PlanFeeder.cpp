/*
 * Hands the plan's test cases to the manager one at a time: the callback given to each case adds
 * the next, so the chain goes on until the plan runs out or, with fail-fast, a case fails.
 */
#include "PlanFeeder.h"

#include <memory>
#include <string>

#include "TestCatalog.h"
#include "port/crt.h"
#include "port/escape.h"

namespace shdapp {

CPlanFeeder::CPlanFeeder(const CRunPlan& plan, const CSuiteSettings& settings, CRunMonitor& monitor,
                         CTestCaseMgr& testCaseMgr, bool bFailFast)
    : m_plan(plan), m_settings(settings), m_monitor(monitor), m_testCaseMgr(testCaseMgr), m_bFailFast(bFailFast)
{
}

void CPlanFeeder::AddNext()
{
    if (m_nNext >= m_plan.Count()) {
        return;
    }
    const CCatalogEntry& entry = m_plan.EntryAt(m_nNext);
    // The callback holds this, so the feeder must outlive the cases it adds.
    m_testCaseMgr.AddTestCase(new CObservedTestCase(std::unique_ptr<ITestCase>(CreateTestCase(entry, m_settings)),
                                                    m_monitor, entry.pszSuite, m_plan.NameAt(m_nNext),
                                                    [this](bool bPassed) { OnEnded(bPassed); }));
    ++m_nNext;
}

void CPlanFeeder::OnEnded(bool bPassed)
{
    if (bPassed || !m_bFailFast) {
        AddNext();
        return;
    }
    // The manager finds its list empty and the loop runs dry; the report and
    // the summary count the places that never began as not run.
    const std::size_t nLeft = m_plan.Count() - m_nNext;
    // If the second of 5 fails, m_nNext is 2 and 3 are left; if the last one fails, nothing is
    // left and no line is printed.
    if (nLeft > 0) {
        crt::fwprintf(stderr, L"shd-harness: --fail-fast: %hs Failed, the run ends here; %hs %hs not run\n",
                      port::EscapeOutsideText(m_plan.NameAt(m_nNext - 1)).c_str(), std::to_string(nLeft).c_str(),
                      nLeft == 1 ? "test case" : "test cases");
    }
}

}  // namespace shdapp
