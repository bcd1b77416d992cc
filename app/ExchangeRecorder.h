// What the program does with the exchanges of a run: an archive (--har), a
// console trace of each hop as it goes (--verbose), a page of the run
// (--html), and the last exchange of each task of the running test case, so
// that a failed verdict's text in the report carries the exchange it judged.
// Installed only when one of them is asked for: a run without them records
// nothing.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "CRunMonitor.h"
#include "HarWriter.h"
#include "RunPage.h"
#include "VerboseLog.h"
#include "port/annotated_mutex.h"
#include "port/http_exchange.h"
#include "port/thread_annotations.h"

namespace shdapp {

// The request block and the answer block of a judged exchange are each cut
// at this many bytes of the failure text.
constexpr std::size_t kJudgedExchangeCapBytes = 4096;
// The exchanges kept per test case to find the judged one among: the last
// of each task, the oldest task dropped first. A downloader holds five tasks
// at a time, so this covers any test case's open tasks many times over.
constexpr std::size_t kKeptExchanges = 32;

class CExchangeRecorder : public IRunListener {
public:
    // Any of them may be absent; upHar already opened. The page (or null)
    // must outlive the recorder; it is told every exchange and where the run is.
    CExchangeRecorder(std::unique_ptr<CHarWriter> upHar, bool bVerbose, bool bKeepJudged, CRunPage* pPage = nullptr);
    // Removes the observers; closes the archive if the run's end did not.
    ~CExchangeRecorder();
    CExchangeRecorder(const CExchangeRecorder&) = delete;
    CExchangeRecorder& operator=(const CExchangeRecorder&) = delete;

    // Installs the HTTP layer's observer and the suites' judged-exchange sink.
    void Install();

    void OnTestCaseBegin(const std::string& strName) override SHD_EXCLUDES(m_mtx);
    void OnTestCaseEnd() override SHD_EXCLUDES(m_mtx);
    std::string OnTestCaseFailed() override SHD_EXCLUDES(m_mtx);
    std::string OnRunEnd() override;

private:
    void OnExchange(const port::HttpExchangeRecord& record) SHD_EXCLUDES(m_mtx);
    void OnJudged(const port::HttpExchangeTag& tag) SHD_EXCLUDES(m_mtx);

    // A worker may still hold a copy of the observer after it was removed:
    // the gate, which the copy shares, tells it that the recorder is gone.
    struct CGate {
        port::CMutex m_mtx;  // taken before the recorder's own and the archive's
        CExchangeRecorder* m_pRecorder SHD_GUARDED_BY(m_mtx) = nullptr;
    };

    const std::shared_ptr<CGate> m_spGate = std::make_shared<CGate>();
    const std::unique_ptr<CHarWriter> m_upHar;
    // Null without --verbose; shared with the progress observer, which a
    // worker may still hold after it was removed.
    const std::shared_ptr<CVerboseLog> m_spVerbose;
    const bool m_bKeepJudged;
    CRunPage* const m_pPage;
    bool m_bInstalled = false;

    port::CMutex m_mtx;
    std::deque<port::HttpExchangeRecord> m_deqKept SHD_GUARDED_BY(m_mtx);
    std::optional<port::HttpExchangeTag> m_optJudged SHD_GUARDED_BY(m_mtx);
};

}  // namespace shdapp
