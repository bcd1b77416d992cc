// The test cases of a run in the order they run: the selection, repeated.
// Each one is named by its place, so that a run of a million repetitions
// needs no list of them: a test case is made when its turn comes, and the
// report names the ones that never ran from their places.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "TestCatalog.h"

namespace shdapp {

class CRunPlan {
public:
    CRunPlan(std::vector<CCatalogEntry> vecSelected, unsigned nRepeat);

    std::size_t Count() const;
    // How many times the selection runs.
    unsigned Repeat() const { return m_nRepeat; }
    const CCatalogEntry& EntryAt(std::size_t nPlace) const;
    // "download.0"; with more than one repetition, the repetition's number
    // follows it: "download.0 #2".
    std::string NameAt(std::size_t nPlace) const;

private:
    std::vector<CCatalogEntry> m_vecSelected;
    unsigned m_nRepeat;
};

}  // namespace shdapp
