// Test-only access to the port layer's thread internals: only test targets see
// this folder (target port_testhooks), so the product's headers show the product.
#pragma once

namespace port {
// While set, _beginthreadex fails as if the system had no resources left.
void SetThreadStartFailureForTest(bool fail);
// Finished worker threads parked for the next start, still looking for one
// (spinning) or asleep.
void ParkedThreadsForTest(unsigned* puSpinning, unsigned* puSleeping);
// Forgets every spin round so far: spinning pays again, and a probe is due.
void ResetSpinGaugeForTest();
// Counts one spin round, bad (a late yield or a spin that ran out) or good,
// as CSpinRound::End does.
void NoteSpinRoundForTest(bool bBad);
}  // namespace port
