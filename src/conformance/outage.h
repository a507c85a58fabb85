// The per-user outage record (outage.json in the conformance state
// directory): failures counted in a one-minute window and the backed-off
// schedule of recovery probes. Every write ignores errors; a record that
// cannot be read or parsed reads as the zero record.
#ifndef QUARN_CONFORMANCE_OUTAGE_H_
#define QUARN_CONFORMANCE_OUTAGE_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "base/clock.h"

namespace quarn::conformance {

inline constexpr char kOutageVersion[] = "conformance-outage-v1";
inline constexpr char kOutageFile[] = "outage.json";
// Failures within the window that move the gate to degraded.
inline constexpr int kOutageThreshold = 3;
// The window, measured from the window's first failure.
inline constexpr std::chrono::seconds kOutageWindow{60};
// Time-out of the reachability probe.
inline constexpr std::chrono::seconds kProbeTimeout{5};

struct outageTracker {
  int64_t ConsecutiveFailures = 0;  // consecutive_failures
  std::string FirstFailureAt;       // first_failure_at (omitted when empty)
  std::string LastFailureAt;        // last_failure_at (omitted when empty)
  int64_t ProbeAttempts = 0;        // probe_attempts
  std::string NextProbeAt;          // next_probe_at (omitted when empty)
};

// The compact serialisation, version first.
std::string encodeOutageTracker(const outageTracker& tr);

// The record in `dir`; the zero record when missing, unreadable or unparsable.
outageTracker readOutageTracker(const std::string& dir);
// Creates `dir` and overwrites the record in place (0600); errors ignored.
void writeOutageTracker(const std::string& dir, const outageTracker& tr);
// Deletes the record; errors ignored.
void resetOutageTracker(const std::string& dir);

// Delay before the n-th recovery probe (n from 1): 15 s doubling to 300 s.
std::chrono::seconds probeBackoff(int64_t n);
// How durations appear in messages: "15s", "1m0s", "5m0s".
std::string outageDuration(std::chrono::seconds d);

// Counts one failure at `now`; returns the count of the current window.
int64_t recordGatewayFailure(const std::string& dir, WallTime now);
// Records `attempts` and the next probe time now + probeBackoff(attempts + 1).
void scheduleRecoveryProbe(const std::string& dir, WallTime now, int64_t attempts);

}  // namespace quarn::conformance

#endif  // QUARN_CONFORMANCE_OUTAGE_H_
