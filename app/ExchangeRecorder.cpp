/*
 * Hands finished HTTP exchanges to the archive, the page and a small queue, and forwards the start
 * and end of a test case to whichever outputs exist. Install() connects the observers; the
 * destructor disconnects them and then ends the run's output. When a test case fails, the last
 * judged tag is looked up in the queue to produce the text; m_mtx guards both, and the next test
 * case starts with both empty.
 */
#include "ExchangeRecorder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "JudgedExchange.h"
#include "port/escape.h"

namespace shdapp {

namespace {
// How long the run's end waits for traces being written when it ends.
constexpr std::chrono::milliseconds kTraceGrace{1000};
}  // namespace

CExchangeRecorder::CExchangeRecorder(std::unique_ptr<CHarWriter> upHar, bool bVerbose, bool bKeepJudged,
                                     CRunPage* pPage)
    : m_upHar(std::move(upHar)),
      m_spVerbose(bVerbose ? std::make_shared<CVerboseLog>(stderr) : nullptr),
      m_bKeepJudged(bKeepJudged),
      m_pPage(pPage)
{
}

CExchangeRecorder::~CExchangeRecorder()
{
    if (m_bInstalled) {
        port::SetHttpExchangeObserver(nullptr);
        port::SetHttpProgressObserver(nullptr);
        SetJudgedExchangeSink(nullptr);
        port::CMutexLock lock(m_spGate->m_mtx);
        m_spGate->m_pRecorder = nullptr;
    }
    OnRunEnd();
}

void CExchangeRecorder::Install()
{
    if (!m_upHar && !m_spVerbose && !m_bKeepJudged && m_pPage == nullptr) {
        return;
    }
    m_bInstalled = true;
    if (m_spVerbose) {
        // The trace shows each hop as it goes, not when it has ended.
        port::SetHttpProgressObserver(
            [spVerbose = m_spVerbose](const port::HttpProgressEvent& event) { spVerbose->Write(event); });
        // The trace alone needs no finished exchanges, so the other observers stay unset.
        // m_bInstalled is already true, so the destructor still removes the progress observer.
        if (!m_upHar && !m_bKeepJudged && m_pPage == nullptr) {
            return;
        }
    }
    {
        port::CMutexLock lock(m_spGate->m_mtx);
        m_spGate->m_pRecorder = this;
    }
    port::SetHttpExchangeObserver([spGate = m_spGate](const port::HttpExchangeRecord& record) {
        // Held for the whole OnExchange() call: the destructor takes the same lock to clear
        // m_pRecorder, so it waits for a call in progress, and a later call finds null and does
        // nothing.
        port::CMutexLock lock(spGate->m_mtx);
        if (spGate->m_pRecorder != nullptr) {
            spGate->m_pRecorder->OnExchange(record);
        }
    });
    if (m_bKeepJudged || m_pPage != nullptr) {
        SetJudgedExchangeSink([this](const port::HttpExchangeTag& tag) { OnJudged(tag); });
    }
}

void CExchangeRecorder::OnExchange(const port::HttpExchangeRecord& record)
{
    if (m_upHar) {
        m_upHar->AddEntry(record);
    }
    if (m_pPage != nullptr) {
        m_pPage->AddExchange(record);
    }
    if (m_bKeepJudged) {
        port::CMutexLock lock(m_mtx);
        // A redirect chain keeps its last hop: the answer that was judged.
        const auto it = std::find_if(m_deqKept.begin(), m_deqKept.end(),
                                     [&](const port::HttpExchangeRecord& kept) { return kept.tag == record.tag; });
        if (it != m_deqKept.end()) {
            m_deqKept.erase(it);
        }
        // Checked after the erase above, so a further hop of a known task pushes nobody out: 32
        // kept become 31, then 32 again. A new tag at 32 drops the front, the task updated longest
        // ago.
        if (m_deqKept.size() == kKeptExchanges) {
            m_deqKept.pop_front();
        }
        m_deqKept.push_back(record);
    }
}

void CExchangeRecorder::OnJudged(const port::HttpExchangeTag& tag)
{
    if (m_pPage != nullptr) {
        m_pPage->Judged(tag);
    }
    port::CMutexLock lock(m_mtx);
    m_optJudged = tag;
}

void CExchangeRecorder::OnTestCaseBegin(const std::string& strName)
{
    if (m_spVerbose) {
        m_spVerbose->BeginTestCase(strName);
    }
    if (m_upHar) {
        m_upHar->BeginPage(strName);
    }
    if (m_pPage != nullptr) {
        m_pPage->BeginCase(strName);
    }
    port::CMutexLock lock(m_mtx);
    m_deqKept.clear();
    m_optJudged.reset();
}

void CExchangeRecorder::OnTestCaseEnd()
{
    if (m_upHar) {
        m_upHar->EndPage();
    }
    if (m_pPage != nullptr) {
        m_pPage->EndCase();
    }
}

std::string CExchangeRecorder::OnTestCaseFailed()
{
    port::CMutexLock lock(m_mtx);
    if (!m_optJudged) {
        return std::string();
    }
    const port::HttpExchangeTag tag = *m_optJudged;
    // One judgement gives one text: a second call before the next OnJudged() returns an empty
    // string, as does a tag no longer in the queue.
    m_optJudged.reset();
    for (auto it = m_deqKept.rbegin(); it != m_deqKept.rend(); ++it) {
        if (it->tag == tag) {
            return FormatJudgedExchange(*it, kJudgedExchangeCapBytes);
        }
    }
    return std::string();
}

std::string CExchangeRecorder::OnRunEnd()
{
    // The summary line follows: no trace may come after it.
    if (m_spVerbose) {
        m_spVerbose->Close(kTraceGrace);
    }
    if (!m_upHar) {
        return std::string();
    }
    const std::string strError = m_upHar->Close();
    if (strError.empty()) {
        return std::string();
    }
    return "shd-harness: cannot write the HTTP archive: " + strError + "\n";
}

}  // namespace shdapp
