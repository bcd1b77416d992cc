// The process-wide gauge of whether spinning pays (port/spin.h), and the
// yield whose lateness feeds it. Built on the layer's SwitchToThread and the
// steady clock, so that every system the layer runs on shares it.
#include <atomic>
#include <chrono>
#include <cstdint>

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
