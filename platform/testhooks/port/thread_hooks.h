// Test-only access to the port layer's thread internals: only test targets see
// this folder (target port_testhooks), so the product's headers show the product.
#pragma once

#include <chrono>

namespace port {
// While set, _beginthreadex fails as if the system had no resources left.
void SetThreadStartFailureForTest(bool fail);
// Finished worker threads parked for the next start, still looking for one
// (spinning) or asleep.
void ParkedThreadsForTest(unsigned* puSpinning, unsigned* puSleeping);
// Forgets every spin round so far: spinning pays again, and a probe is due.
void ResetSpinGaugeForTest();
// Forgets every wake-up told so far: port::WakeUpUs() is 0 again.
void ResetWakeUpCostForTest();
// Counts one spin round, with a late yield or without, as a spin does.
void NoteSpinRoundForTest(bool bLate);
// How long a yield may take before it counts as late (SpinTuning::kLateYield
// until set); Restore puts the product's bound back.
void SetLateYieldForTest(std::chrono::microseconds late);
void RestoreLateYieldForTest();
}  // namespace port
