// The process-wide gauge of whether spinning pays (port/spin.h), and the
// yield whose lateness feeds it. Built on the layer's SwitchToThread and the
// steady clock, so that every system the layer runs on shares it.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "port/annotated_mutex.h"
#include "port/spin.h"
#include "port/sync.h"

namespace {
// The share of late rounds among the recent ones, as a running average that
// gives each round a SpinTuning::kGaugeWeight-th of the weight; kScoreFull
// is every round late. Some late rounds are normal, and they come in bursts:
// about one in thirty rounds was late on this 2-core VM while other programs
// compiled (and spinning still paid), against one in two with two computing
// threads in the process (and spinning halved the throughput).
class CSpinGauge {
public:
    static constexpr unsigned kScoreFull = 1u << 16;

    void Note(bool bLate)
    {
        constexpr unsigned kWeight = port::SpinTuning::kGaugeWeight;
        unsigned uScore = m_uScore.load(std::memory_order_relaxed);
        unsigned uNext;
        do {
            uNext = uScore - uScore / kWeight + (bLate ? kScoreFull / kWeight : 0);
        } while (!m_uScore.compare_exchange_weak(uScore, uNext, std::memory_order_relaxed));
    }

    unsigned Quarters() const
    {
        const unsigned uScore = m_uScore.load(std::memory_order_relaxed);
        if (uScore >= kScoreFull / 8 * port::SpinTuning::kStopEighths) {
            return 0;
        }
        return uScore >= kScoreFull / 8 * port::SpinTuning::kHalveEighths ? 2 : 4;
    }

    bool ProbeDue()
    {
        const auto llNow = std::chrono::steady_clock::now().time_since_epoch().count();
        auto llLast = m_llLastProbe.load(std::memory_order_relaxed);
        const auto llInterval =
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(port::SpinTuning::kProbeInterval).count();
        return llNow - llLast >= llInterval &&
               m_llLastProbe.compare_exchange_strong(llLast, llNow, std::memory_order_relaxed);
    }

    void Reset()
    {
        m_uScore.store(0);
        m_llLastProbe.store(0);
    }

private:
    std::atomic<unsigned> m_uScore{0};
    std::atomic<std::chrono::steady_clock::rep> m_llLastProbe{0};
};

CSpinGauge& Gauge()
{
    static CSpinGauge* s_pGauge = new CSpinGauge;  // never destroyed: parked threads outlive static destruction
    return *s_pGauge;
}

std::atomic<std::uint64_t> s_ullYields{0};

// The recent wake-ups, and their median for the readers, who ask at every
// park and must not wait for the lock of the writers.
class CWakeCost {
public:
    void Note(std::chrono::steady_clock::duration took) SHD_EXCLUDES(m_mtx)
    {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
        const DWORD dwUs = static_cast<DWORD>(std::clamp<std::int64_t>(us, 0, port::SpinTuning::kLongWaitUs));
        port::CMutexLock lock(m_mtx);
        m_adwUs[m_uNext] = dwUs;
        m_uNext = (m_uNext + 1) % port::SpinTuning::kWakeSamples;
        m_uCount = std::min(m_uCount + 1, port::SpinTuning::kWakeSamples);
        std::array<DWORD, port::SpinTuning::kWakeSamples> adwSorted{};
        std::copy_n(m_adwUs.begin(), m_uCount, adwSorted.begin());
        std::nth_element(adwSorted.begin(), adwSorted.begin() + m_uCount / 2, adwSorted.begin() + m_uCount);
        m_dwMedianUs.store(adwSorted[m_uCount / 2], std::memory_order_relaxed);
    }

    DWORD MedianUs() const { return m_dwMedianUs.load(std::memory_order_relaxed); }

    void Reset() SHD_EXCLUDES(m_mtx)
    {
        port::CMutexLock lock(m_mtx);
        m_uNext = 0;
        m_uCount = 0;
        m_dwMedianUs.store(0);
    }

private:
    port::CMutex m_mtx;
    std::array<DWORD, port::SpinTuning::kWakeSamples> m_adwUs SHD_GUARDED_BY(m_mtx){};
    unsigned m_uNext SHD_GUARDED_BY(m_mtx) = 0;
    unsigned m_uCount SHD_GUARDED_BY(m_mtx) = 0;
    std::atomic<DWORD> m_dwMedianUs{0};
};

CWakeCost& WakeCost()
{
    static CWakeCost* s_pCost = new CWakeCost;  // never destroyed, like the gauge
    return *s_pCost;
}

// SpinTuning::kLateYield, unless a test has set another bound.
std::atomic<std::chrono::steady_clock::rep> s_llLateYield{
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(port::SpinTuning::kLateYield).count()};
}  // namespace

namespace port {
unsigned SpinQuarters()
{
    return Gauge().Quarters();
}

std::uint64_t SpinYieldCount()
{
    return s_ullYields.load(std::memory_order_relaxed);
}

DWORD WakeUpUs()
{
    return WakeCost().MedianUs();
}

void NoteWakeUp(std::chrono::steady_clock::duration took)
{
    WakeCost().Note(took);
}

namespace detail {
bool YieldOnce(bool* pbPrompt)
{
    const auto before = std::chrono::steady_clock::now();
    s_ullYields.fetch_add(1, std::memory_order_relaxed);
    SwitchToThread();
    const auto took = std::chrono::steady_clock::now() - before;
    if (pbPrompt != nullptr) {
        *pbPrompt = took < port::SpinTuning::kPromptYield;
    }
    return took.count() > s_llLateYield.load(std::memory_order_relaxed);
}

void NoteSpinRound(bool bLate)
{
    Gauge().Note(bLate);
}

bool SpinProbeDue()
{
    return Gauge().ProbeDue();
}
}  // namespace detail

void ResetSpinGaugeForTest()
{
    Gauge().Reset();
}

void ResetWakeUpCostForTest()
{
    WakeCost().Reset();
}

void NoteSpinRoundForTest(bool bLate)
{
    Gauge().Note(bLate);
}

void SetLateYieldForTest(std::chrono::microseconds late)
{
    s_llLateYield.store(std::chrono::duration_cast<std::chrono::steady_clock::duration>(late).count());
}

void RestoreLateYieldForTest()
{
    SetLateYieldForTest(SpinTuning::kLateYield);
}
}  // namespace port
