/*
 * Finds each test case of a run by arithmetic on its place: the remainder by the selection's size
 * picks the entry, the quotient gives the repetition.
 */
#include "RunPlan.h"

namespace shdapp {

CRunPlan::CRunPlan(std::vector<CCatalogEntry> vecSelected, unsigned nRepeat)
    : m_vecSelected(std::move(vecSelected)), m_nRepeat(nRepeat)
{
}

std::size_t CRunPlan::Count() const
{
    return m_vecSelected.size() * m_nRepeat;
}

const CCatalogEntry& CRunPlan::EntryAt(std::size_t nPlace) const
{
    // With three selected, place 4 is entry 1 of repetition 2. An empty selection has no valid
    // place: the modulo would divide by zero.
    return m_vecSelected[nPlace % m_vecSelected.size()];
}

std::string CRunPlan::NameAt(std::size_t nPlace) const
{
    std::string strName = EntryAt(nPlace).pszName;
    if (m_nRepeat > 1) {
        strName += " #" + std::to_string(nPlace / m_vecSelected.size() + 1);
    }
    return strName;
}

}  // namespace shdapp
