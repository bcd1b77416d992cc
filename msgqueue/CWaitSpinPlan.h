// How long a consumer that waits for the next record should spin before it
// sleeps, learned from how long its recent waits lasted.
//
// A spin that catches the record saves a wake-up, which costs 50-100 us of
// latency on a virtual machine whose idle processor halts; a spin that runs
// out wastes its whole length of processor time and pays the wake-up anyway.
// So the plan covers the usual wait (seven in eight of the recent ones, with a
// margin for jitter) when that is short, falls back to covering half of them,
// and sleeps at once when even that is far off.
//
// No spin lasts longer than kMaxSpinUs. Past that, a wake-up adds at most a
// fifth to the wait that it ends, so sleeping loses little, while spinning
// keeps a processor from every other thread for the whole time. The bound
// still covers a loopback HTTP exchange with room to spare (about 130 us,
// under 300 us for nearly all of them on a quiet machine).
//
// Used by the consumer thread only; it holds no lock.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "port/types.h"

class CWaitSpinPlan {
public:
    static constexpr DWORD kMaxSpinUs = 500;
    // Until a few waits have been seen: enough for a loopback exchange.
    static constexpr DWORD kFirstSpinUs = 200;
    static constexpr unsigned kSamples = 16;
    static constexpr unsigned kMinSamples = 4;

    // Spin length for the next wait, in microseconds; 0 to sleep at once.
    DWORD SpinUs() const { return m_dwSpinUs; }

    // A wait that ended after ullWaitedUs: a record came, or its time ran out.
    void NoteWait(std::uint64_t ullWaitedUs)
    {
        m_adwWaitUs[m_uNext] = static_cast<DWORD>(std::min<std::uint64_t>(ullWaitedUs, kLongWaitUs));
        m_uNext = (m_uNext + 1) % kSamples;
        m_uCount = std::min(m_uCount + 1, kSamples);
        m_dwSpinUs = Plan();
    }

private:
    // Any wait this long is simply "far off".
    static constexpr DWORD kLongWaitUs = 1000000;
    static constexpr DWORD kJitterUs = 20;

    DWORD Plan() const
    {
        if (m_uCount < kMinSamples) {
            return kFirstSpinUs;
        }
        std::array<DWORD, kSamples> adwSorted{};
        std::copy_n(m_adwWaitUs.begin(), m_uCount, adwSorted.begin());
        std::sort(adwSorted.begin(), adwSorted.begin() + m_uCount);
        for (const unsigned uEighths : {7u, 4u}) {
            // The smallest recent wait that at least this many eighths of them did not exceed.
            const DWORD dwCover = adwSorted[(m_uCount * uEighths + 7) / 8 - 1];
            const DWORD dwSpin = dwCover + dwCover / 4 + kJitterUs;
            if (dwSpin <= kMaxSpinUs) {
                return dwSpin;
            }
        }
        return 0;
    }

    std::array<DWORD, kSamples> m_adwWaitUs{};
    unsigned m_uNext = 0;
    unsigned m_uCount = 0;
    DWORD m_dwSpinUs = kFirstSpinUs;
};
