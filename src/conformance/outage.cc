#include "conformance/outage.h"

#include <string>

#include "base/file.h"
#include "base/json.h"

namespace quarn::conformance {

namespace {

constexpr std::chrono::seconds kFirstBackoff{15};
constexpr std::chrono::seconds kMaxBackoff{300};

std::string OutagePath(const std::string& dir) { return file::Join({dir, kOutageFile}); }

}  // namespace

std::string encodeOutageTracker(const outageTracker& tr) {
  json::Writer w;
  w.BeginObject();
  w.Key("version").String(kOutageVersion);
  w.Key("consecutive_failures").Int(tr.ConsecutiveFailures);
  if (!tr.FirstFailureAt.empty()) w.Key("first_failure_at").String(tr.FirstFailureAt);
  if (!tr.LastFailureAt.empty()) w.Key("last_failure_at").String(tr.LastFailureAt);
  w.Key("probe_attempts").Int(tr.ProbeAttempts);
  if (!tr.NextProbeAt.empty()) w.Key("next_probe_at").String(tr.NextProbeAt);
  w.EndObject();
  return w.Take();
}

outageTracker readOutageTracker(const std::string& dir) {
  Result<std::string> data = file::ReadFile(OutagePath(dir));
  if (!data.ok()) return {};
  Result<json::Value> v = json::ParseWhole(*data);
  if (!v.ok()) return {};
  outageTracker tr;
  std::string version;
  Status st = json::BindCheckObject(*v, "outageTracker");
  if (st.ok()) st = json::BindString(*v, "version", &version);
  if (st.ok()) st = json::BindInt64(*v, "consecutive_failures", &tr.ConsecutiveFailures);
  if (st.ok()) st = json::BindString(*v, "first_failure_at", &tr.FirstFailureAt);
  if (st.ok()) st = json::BindString(*v, "last_failure_at", &tr.LastFailureAt);
  if (st.ok()) st = json::BindInt64(*v, "probe_attempts", &tr.ProbeAttempts);
  if (st.ok()) st = json::BindString(*v, "next_probe_at", &tr.NextProbeAt);
  if (!st.ok()) return {};
  return tr;
}

void writeOutageTracker(const std::string& dir, const outageTracker& tr) {
  if (!file::MkdirAll(dir).ok()) return;
  (void)file::WriteFile(OutagePath(dir), encodeOutageTracker(tr));
}

void resetOutageTracker(const std::string& dir) { (void)file::Remove(OutagePath(dir)); }

std::chrono::seconds probeBackoff(int64_t n) {
  std::chrono::seconds d = kFirstBackoff;
  for (int64_t i = 2; i <= n; ++i) {
    d *= 2;
    if (d >= kMaxBackoff) return kMaxBackoff;
  }
  return d;
}

std::string outageDuration(std::chrono::seconds d) { return timefmt::Duration(d); }

int64_t recordGatewayFailure(const std::string& dir, WallTime now) {
  outageTracker tr = readOutageTracker(dir);
  bool fresh = tr.ConsecutiveFailures <= 0;
  if (!fresh) {
    Result<WallTime> first = timefmt::ParseRFC3339(tr.FirstFailureAt);
    fresh = !first.ok() || now - *first > kOutageWindow;
  }
  if (fresh) {
    tr = outageTracker{};
    tr.ConsecutiveFailures = 1;
    tr.FirstFailureAt = timefmt::RFC3339(now);
  } else {
    ++tr.ConsecutiveFailures;
  }
  tr.LastFailureAt = timefmt::RFC3339(now);
  writeOutageTracker(dir, tr);
  return tr.ConsecutiveFailures;
}

void scheduleRecoveryProbe(const std::string& dir, WallTime now, int64_t attempts) {
  outageTracker tr = readOutageTracker(dir);
  tr.ProbeAttempts = attempts;
  tr.NextProbeAt = timefmt::RFC3339(now + probeBackoff(attempts + 1));
  writeOutageTracker(dir, tr);
}

}  // namespace quarn::conformance
