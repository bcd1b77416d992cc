// Spinning before sleeping: the one loop by which a thread of this process
// looks for what another thread hands it before it goes to sleep, and every
// figure that tunes it.
//
// A spin that catches what it waits for saves a wake-up, which costs 50-100 us
// of latency on a virtual machine whose idle processor halts; a spin that runs
// out wastes its length of processor time and pays the wake-up anyway. Two
// things decide how long a wait spins:
//
// - its own plan (CWaitSpinPlan), learned from how long that waiter's recent
//   waits lasted, or what a wake-up costs on this machine (WakeUpUs) where a
//   waiter has nothing to learn from;
// - the process-wide gauge (SpinQuarters), which cuts every plan by half and
//   then to nothing while the machine has no processor to spare: a spinner
//   then takes time from other threads, the one it waits for among them.
//
// Only a late yield tells the gauge that the machine is busy: some other
// thread computed for its whole time slice in between. A spin that runs out
// tells nothing about the machine, only that the wait was longer than the
// plan guessed (the plan learns from that itself), so it never counts against
// spinning.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "port/types.h"

namespace port {

struct SpinTuning {
    // No spin lasts longer. Past that a wake-up adds at most a fifth to the
    // wait it ends, so sleeping loses little, while spinning keeps a processor
    // from every other thread for the whole time. It still covers a loopback
    // HTTP exchange with room to spare (about 130 us, under 300 us for nearly
    // all of them on a quiet machine).
    static constexpr DWORD kMaxSpinUs = 500;
    // A plan that has seen too few waits: enough for a loopback exchange.
    static constexpr DWORD kFirstSpinUs = 200;
    // A plan judges from the last kSamples waits, once it has kMinSamples.
    static constexpr unsigned kSamples = 16;
    static constexpr unsigned kMinSamples = 4;
    // Margin added to the wait length a plan covers.
    static constexpr DWORD kJitterUs = 20;
    // Any wait this long is simply "far off".
    static constexpr DWORD kLongWaitUs = 1000000;
    // The wake-up cost is the median of this many recent wake-ups.
    static constexpr unsigned kWakeSamples = 16;

    // A yield that takes longer than this gave the processor to a thread that
    // computes for its whole time slice. The threads of this process hand
    // over in tens of microseconds, and the host of a virtual machine takes
    // the processor away now and then for some hundreds: with 250 us, a
    // sixth of the rounds were late on this 2-core VM while other programs
    // compiled, enough to stop spinning where it still paid; with 1 ms, one
    // in thirty, against one in two with two computing threads in the process.
    static constexpr std::chrono::milliseconds kLateYield{1};
    // The gauge is an average over rounds that gives each a 64th of the
    // weight. Spinning is halved once a quarter of the recent rounds had a
    // late yield and stopped at three in eight: from a quiet start that takes
    // 19 late rounds in a row to halve spinning and 30 to stop it.
    static constexpr unsigned kGaugeWeight = 64;
    static constexpr unsigned kHalveEighths = 2;
    static constexpr unsigned kStopEighths = 3;
    // With spinning stopped, a wait makes a one-yield round this often, so
    // that a quiet machine gets its spinning back within about a second.
    static constexpr std::chrono::milliseconds kProbeInterval{20};
    // A yield back within this found no other thread ready for the processor:
    // it cost a system call and gave nothing away. The looks after it go on
    // without yielding for kQuietLookSpan; a thread that becomes ready in
    // between takes the other processor, or this one at the next yield.
    static constexpr std::chrono::microseconds kPromptYield{5};
    static constexpr std::chrono::microseconds kQuietLookSpan{20};
};

// How long the next wait of one waiter should spin, learned from how long its
// recent waits lasted. The plan covers the usual wait (seven in eight of the
// recent ones, with a margin for jitter) when that is short, falls back to
// covering half of them, and sleeps at once when even that is far off.
//
// Used by its waiter's thread only; it holds no lock.
class CWaitSpinPlan {
public:
    // Spin length for the next wait, in microseconds; 0 to sleep at once.
    DWORD SpinUs() const { return m_dwSpinUs; }

    // A wait that ended after ullWaitedUs: what it waited for came, or its
    // time ran out.
    void NoteWait(std::uint64_t ullWaitedUs)
    {
        m_adwWaitUs[m_uNext] = static_cast<DWORD>(std::min<std::uint64_t>(ullWaitedUs, SpinTuning::kLongWaitUs));
        m_uNext = (m_uNext + 1) % SpinTuning::kSamples;
        m_uCount = std::min(m_uCount + 1, SpinTuning::kSamples);
        m_dwSpinUs = Plan();
    }

private:
    DWORD Plan() const
    {
        if (m_uCount < SpinTuning::kMinSamples) {
            return SpinTuning::kFirstSpinUs;
        }
        std::array<DWORD, SpinTuning::kSamples> adwSorted{};
        std::copy_n(m_adwWaitUs.begin(), m_uCount, adwSorted.begin());
        std::sort(adwSorted.begin(), adwSorted.begin() + m_uCount);
        for (const unsigned uEighths : {7u, 4u}) {
            // The smallest recent wait that at least this many eighths of them did not exceed.
            const DWORD dwCover = adwSorted[(m_uCount * uEighths + 7) / 8 - 1];
            const DWORD dwSpin = dwCover + dwCover / 4 + SpinTuning::kJitterUs;
            if (dwSpin <= SpinTuning::kMaxSpinUs) {
                return dwSpin;
            }
        }
        return 0;
    }

    std::array<DWORD, SpinTuning::kSamples> m_adwWaitUs{};
    unsigned m_uNext = 0;
    unsigned m_uCount = 0;
    DWORD m_dwSpinUs = SpinTuning::kFirstSpinUs;
};

// Quarters of its planned spin that a waiting thread should spend: 4 on a
// machine with processors to spare, 2 after some late rounds, 0 when spinning
// does not pay.
unsigned SpinQuarters();

// The yields the spinning waits of the process have made so far, each a
// system call: what a benchmark sets against the wake-ups they save.
std::uint64_t SpinYieldCount();

// What waking a sleeping thread costs on the machine the process runs on, in
// microseconds: the median of the recent wake-ups, each the time from the
// signal to the woken thread running again. 0 until one has been told.
//
// A wait that may spin in place of sleeping spins no longer than this: past
// it, sleeping adds no more latency than the spin already spent, and the
// spin's processor time is lost whenever nothing comes. Learned here rather
// than tuned, since it differs tenfold between a quiet many-core machine and
// a virtual one whose idle processors halt.
DWORD WakeUpUs();
// A sleeper that was signalled tells how long the wake-up took.
void NoteWakeUp(std::chrono::steady_clock::duration took);

namespace detail {
// Gives the processor to another ready thread once; true when it came back
// late (SpinTuning::kLateYield). *pbPrompt, when given, tells whether it came
// back at once (SpinTuning::kPromptYield).
bool YieldOnce(bool* pbPrompt = nullptr);
// Tells the processor that this thread spins, without giving it away.
inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");  // NOLINT(hicpp-no-assembler)
#endif
}
// One spin round has ended; bLate: one of its yields came back late.
void NoteSpinRound(bool bLate);
// True at most once per probe interval, for a wait that does not spin.
bool SpinProbeDue();
}  // namespace detail

// Looks for what the caller waits for (bLook returns true once it is there)
// for up to dwPlannedUs (never past SpinTuning::kMaxSpinUs), cut by the
// gauge, yielding the processor between looks while other threads want it.
// True when bLook said so; false when the spin ran out or the gauge allowed
// none, and the caller then sleeps. Counts as one round of the gauge.
template <typename Look>
bool SpinFor(DWORD dwPlannedUs, Look&& bLook)
{
    const DWORD dwSpinUs = std::min(dwPlannedUs, SpinTuning::kMaxSpinUs) * SpinQuarters() / 4;
    if (dwSpinUs == 0) {
        if (dwPlannedUs != 0 && detail::SpinProbeDue()) {
            // Spinning was given up on a busy machine; one yield now and
            // then tells when it pays again.
            detail::NoteSpinRound(detail::YieldOnce());
        }
        return false;
    }
    auto now = std::chrono::steady_clock::now();
    const auto spinEnd = now + std::chrono::microseconds(dwSpinUs);
    auto nextYield = now;  // the first look that misses yields
    bool bLate = false;
    bool bFound = false;
    do {
        if (bLook()) {
            bFound = true;
            break;
        }
        if (now >= nextYield) {
            bool bPrompt = false;
            bLate = detail::YieldOnce(&bPrompt) || bLate;
            now = std::chrono::steady_clock::now();
            nextYield = bPrompt ? now + SpinTuning::kQuietLookSpan : now;
        } else {
            detail::CpuRelax();
            now = std::chrono::steady_clock::now();
        }
    } while (now < spinEnd);
    // One last look: the yield may have let the other thread hand it over.
    bFound = bFound || bLook();
    detail::NoteSpinRound(bLate);
    return bFound;
}

}  // namespace port
