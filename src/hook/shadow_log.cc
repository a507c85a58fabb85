/*
 * Counts, per user, how often calls the hook governs would have matched the built-in guard rules,
 * without affecting any decision. ShadowEvaluate takes an advisory file lock, reads the tally
 * file, bumps the event total and each matching rule's count, writes the file back and may post a
 * summary to the gateway. The rule catalog is decoded once per process, and patterns go through a
 * literal screen and the shared regex cache. A dated marker file in the temporary directory
 * records that today's summary went out, and a successful upload restarts the tally.
 */
#include "hook/shadow_log.h"

#include <chrono>
#include <mutex>

#include "base/build_info.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/http.h"
#include "base/json.h"
#include "base/output.h"
#include "hook/gateway.h"
#include "hook/regex_cache.h"
#include "policy/pattern_screen.h"
#include "policy/rules.h"

namespace quarn::hook {

// Every rule escalates Bash commands; only the id, name and pattern differ.
// Patterns are JSON strings, so each backslash of the expression is doubled.
const char kGuardRulesJSON[] = R"json([
  {"rule_id":"aws_mutations","display_name":"AWS mutations","tool":"Bash","pattern":"aws (create|delete|update|put|attach|detach|terminate|modify|revoke|authorize|run-instances).*","verdict":"escalate","fallback":"deny","notify_channel":"sms","timeout_seconds":300},
  {"rule_id":"azure_mutations","display_name":"Azure mutations","tool":"Bash","pattern":"az (create|delete|update|set|assign|deploy).*","verdict":"escalate","fallback":"deny","notify_channel":"sms","timeout_seconds":300},
  {"rule_id":"curl_pipe_bash","display_name":"Piped remote execution","tool":"Bash","pattern":"(curl|wget).* \\| (bash|sh|zsh).*","verdict":"escalate","fallback":"deny","notify_channel":"sms","timeout_seconds":300},
  {"rule_id":"db_destructive","display_name":"Database destructive operations","tool":"Bash","pattern":".*(DROP TABLE|DROP DATABASE|TRUNCATE|DELETE FROM [a-zA-Z]).*","verdict":"escalate","fallback":"deny","notify_channel":"sms","timeout_seconds":300},
  {"rule_id":"deploy_commands","display_name":"Production deploys","tool":"Bash","pattern":".*(deploy\\.sh|npm run deploy|make deploy|vercel deploy|fly deploy|firebase deploy|wrangler deploy|serverless deploy).*","verdict":"escalate","fallback":"deny","notify_channel":"sms","timeout_seconds":300},
  {"rule_id":"gcp_mutations","display_name":"GCP mutations","tool":"Bash","pattern":"gcloud.*(create|delete|update|deploy|iam).*","verdict":"escalate","fallback":"deny","notify_channel":"sms","timeout_seconds":300},
  {"rule_id":"git_destructive","display_name":"Git force push and history rewrites","tool":"Bash","pattern":"git (push --force|reset --hard|push.*--delete|clean -fd).*","verdict":"escalate","fallback":"deny","notify_channel":"sms","timeout_seconds":300},
  {"rule_id":"github_admin","display_name":"GitHub admin actions","tool":"Bash","pattern":"gh (secret|repo delete|workflow|release|pr merge|api).*","verdict":"escalate","fallback":"deny","notify_channel":"sms","timeout_seconds":300},
  {"rule_id":"helm","display_name":"Helm changes","tool":"Bash","pattern":"helm (upgrade|install|uninstall|rollback).*","verdict":"escalate","fallback":"deny","notify_channel":"sms","timeout_seconds":300},
  {"rule_id":"kubectl","display_name":"Kubernetes changes","tool":"Bash","pattern":"kubectl (apply|delete|scale|drain|cordon).*","verdict":"escalate","fallback":"deny","notify_channel":"sms","timeout_seconds":300},
  {"rule_id":"package_publish","display_name":"Package publishing and global installs","tool":"Bash","pattern":"(npm publish|twine upload|docker push|pip install.*--break-system|npm install -g).*","verdict":"escalate","fallback":"deny","notify_channel":"sms","timeout_seconds":300},
  {"rule_id":"rm_catastrophic","display_name":"Catastrophic file deletion","tool":"Bash","pattern":"rm -rf (/|~|\\$HOME|\\.git).*","verdict":"escalate","fallback":"deny","notify_channel":"sms","timeout_seconds":300},
  {"rule_id":"ssh_access","display_name":"SSH connections","tool":"Bash","pattern":"ssh .*","verdict":"escalate","fallback":"deny","notify_channel":"sms","timeout_seconds":300},
  {"rule_id":"sudo_commands","display_name":"sudo and admin commands","tool":"Bash","pattern":"sudo .*","verdict":"escalate","fallback":"deny","notify_channel":"sms","timeout_seconds":300},
  {"rule_id":"terraform","display_name":"Terraform apply and destroy","tool":"Bash","pattern":"terraform (apply|destroy|import).*","verdict":"escalate","fallback":"deny","notify_channel":"sms","timeout_seconds":300}
])json";

namespace {

constexpr std::chrono::seconds kUploadTimeout{5};
// At this many events a summary is due even when today's marker exists.
constexpr int64_t kUploadEveryEvents = 100;

std::string Now() { return timefmt::RFC3339(GetClock().Now()); }

// Adds one, wrapping at the end of the range instead of overflowing.
void Increment(int64_t* n) { *n = static_cast<int64_t>(static_cast<uint64_t>(*n) + 1); }

Status BindRule(const json::Value& v, ShadowRule* r) {
  // All five binds run while the list is built, in list order; the loop then returns the first
  // failure, so fields after a failing one may still have been set.
  for (Status s :
       {json::BindCheckObject(v, "main.shadowRule"), json::BindString(v, "rule_id", &r->ruleID),
        json::BindString(v, "tool", &r->tool), json::BindString(v, "pattern", &r->pattern),
        json::BindString(v, "verdict", &r->verdict)}) {
    if (!s.ok()) return s;
  }
  return Status::OK();
}

// The state record: a map of int64 counts (exact keys; a null element counts
// 0; null resets the map) and three plain members, bound and refused as the
// json Bind helpers bind and refuse any record's members.
Result<ShadowState> DecodeShadowState(std::string_view text) {
  Result<json::Value> doc = json::ParseWhole(text);
  if (!doc.ok()) return doc.error();
  ShadowState s;
  if (Status st = json::BindCheckObject(*doc, "main.shadowState"); !st.ok()) return st.error();
  // Each counts member is applied in the order FindAll yields it: null empties what earlier ones
  // added, and an object's entries add or overwrite by name. Example:
  // {"counts":{"a":2},"counts":{"b":1}} gives a=2 and b=1.
  for (const json::Value* counts : doc->FindAll("counts")) {
    if (counts->IsNull()) {
      s.counts.clear();
      continue;
    }
    if (!counts->IsObject()) {
      return Error(
          "json: cannot unmarshal value into Go struct field shadowState.counts of type "
          "map[string]int64");
    }
    for (const auto& [name, value] : counts->members) {
      int64_t n = 0;
      if (!value.IsNull()) {
        Result<int64_t> parsed = json::ToInt64(value);
        // Only a JSON number that json::ToInt64 accepts is taken; a string is refused whatever
        // ToInt64 would make of it.
        if (value.type != json::Type::kNumber || !parsed.ok()) {
          return Error(
              "json: cannot unmarshal value into Go struct field shadowState.counts of "
              "type int64");
        }
        n = *parsed;
      }
      s.counts[name] = n;
    }
  }
  // These members are bound after counts, so a bad counts member is the error reported.
  for (Status st : {json::BindString(*doc, "period_start", &s.periodStart),
                    json::BindString(*doc, "last_updated", &s.lastUpdated),
                    json::BindInt64(*doc, "total_events", &s.totalEvents)}) {
    if (!st.ok()) return st.error();
  }
  return s;
}

// "1" in the shared temporary directory, never through a link; failures ignored.
void WriteUploadMarker() {
  (void)file::WriteNoFollow(ShadowSentinelPath(), "1", file::Flush::kNo, 0644);
}

}  // namespace

Result<std::vector<ShadowRule>> DecodeGuardRules(std::string_view text) {
  Result<json::Value> doc = json::ParseWhole(text);
  if (!doc.ok()) return doc.error();
  std::vector<ShadowRule> rules;
  // A literal null decodes to no rules rather than an error. A single failing element fails the
  // whole catalog.
  if (doc->IsNull()) return rules;
  if (!doc->IsArray()) {
    return Error("json: cannot unmarshal value into Go value of type []main.shadowRule");
  }
  for (const json::Value& v : doc->items) {
    ShadowRule r;
    if (Status s = BindRule(v, &r); !s.ok()) return s.error();
    rules.push_back(std::move(r));
  }
  return rules;
}

const std::vector<ShadowRule>& LoadGuardRules() {
  static std::once_flag guardRulesOnce;
  // Heap-allocated and never freed, so the returned reference stays valid through process exit.
  // After a decode failure it stays empty, and every later caller sees no rules.
  static auto* guardRules = new std::vector<ShadowRule>;
  std::call_once(guardRulesOnce, [] {
    Result<std::vector<ShadowRule>> decoded = DecodeGuardRules(kGuardRulesJSON);
    if (!decoded.ok()) {
      output::Err("[QUARN] shadow: failed to parse embedded rules: " + decoded.error().message() +
                  "\n");
      return;
    }
    *guardRules = std::move(*decoded);
  });
  return *guardRules;
}

std::string ShadowLogPath() {
  std::string home = file::HomeDir();
  if (home.empty()) return "";
  return file::Join({home, ".quarn", "shadow-log.json"});
}

std::string ShadowLockPath() {
  std::string path = ShadowLogPath();
  return path.empty() ? "" : path + ".lock";
}

std::string ShadowSentinelPath() {
  // The local date in the name means each day gets a new marker, so yesterday's marker does not
  // hold back today's upload.
  return file::Join(
      {file::TempDir(), "quarn-shadow-upload-" + timefmt::LocalDate(GetClock().Now())});
}

ShadowState FreshShadowState() {
  ShadowState s;
  s.periodStart = Now();
  return s;
}

std::string EncodeShadowState(const ShadowState& state) {
  json::Writer w;
  w.BeginObject();
  w.Key("counts").BeginObject();
  // std::map iterates by rule id, so counts are written sorted, and the same state always gives
  // the same text.
  for (const auto& [rule, count] : state.counts) w.Key(rule).Int(count);
  w.EndObject();
  w.Key("period_start").String(state.periodStart);
  w.Key("last_updated").String(state.lastUpdated);
  w.Key("total_events").Int(state.totalEvents);
  w.EndObject();
  return w.Take();
}

ShadowState ReadShadowState() {
  // A missing, oversized, unreadable or undecodable file falls back to a fresh state stamped now,
  // so the earlier counts are not carried over.
  Result<std::string> data = file::ReadFile(ShadowLogPath(), kShadowLogMaxBytes);
  if (!data.ok()) return FreshShadowState();
  Result<ShadowState> decoded = DecodeShadowState(*data);
  if (!decoded.ok()) return FreshShadowState();
  return std::move(*decoded);
}

void WriteShadowState(ShadowState& state) {
  // Stamped before encoding, so the written file carries this time.
  state.lastUpdated = Now();
  std::string path = ShadowLogPath();
  const std::string data = EncodeShadowState(state);
  if (data.size() > kShadowLogMaxBytes) return;  // its reader would refuse it
  (void)file::MkdirAll(file::Dir(path));
  (void)file::WriteFileAtomic(path, data, file::Flush::kNo);
}

bool ShouldUploadShadow(const ShadowState& state) {
  // Example: 120 events upload at once; 7 events upload only when today's marker is absent; 0
  // events never upload below the threshold.
  if (state.totalEvents >= kUploadEveryEvents) return true;
  if (file::Exists(ShadowSentinelPath())) return false;
  return state.totalEvents > 0;
}

std::string ShadowSummaryBody(const ShadowState& state) {
  json::Writer w;
  w.BeginObject();
  w.Key("entries").BeginArray();
  for (const auto& [rule, count] : state.counts) {
    // Rules whose count is zero or negative are left out of entries; total_events is sent as
    // stored.
    if (count <= 0) continue;
    w.BeginObject().Key("rule_id").String(rule).Key("count").Int(count).EndObject();
  }
  w.EndArray();
  w.Key("hook_version").String(kBuildVersion);
  w.Key("period_end").String(Now());
  w.Key("period_start").String(state.periodStart);
  w.Key("total_events").Int(state.totalEvents);
  w.EndObject();
  return w.Take();
}

void UploadShadowLog(ShadowState& state) {
  // Without an API key nothing is sent and no marker is written, so the tally keeps growing.
  if (env::Get("QUARN_API_KEY").empty()) return;
  bool any = false;
  for (const auto& [rule, count] : state.counts) any = any || count > 0;
  // With no positive count to report, the marker stops further attempts today while below the
  // threshold; counts and total are kept.
  if (!any) {
    WriteUploadMarker();
    return;
  }
  http::Request req = NewGatewayRequestFromEnv("POST", "/v1/shadow-log/summary", kUploadTimeout,
                                               ShadowSummaryBody(state));
  http::Response resp = http::Send(req);
  // A request that could not be built is dropped silently; only send failures and non-2xx statuses
  // are reported.
  if (resp.failure == http::Failure::kBuild) return;
  if (resp.failure == http::Failure::kSend) {
    output::Err("[QUARN] shadow: upload failed: " + resp.error + "\n");
    return;
  }
  // The answer's body plays no part; a status that arrived decides.
  if (resp.status < 200 || resp.status > 299) {
    output::Err("[QUARN] shadow: upload rejected (HTTP " + std::to_string(resp.status) +
                "), keeping local counters\n");
    return;
  }
  // Resets the caller's state in place with a new period_start and writes it, then writes the
  // marker.
  state = FreshShadowState();
  WriteShadowState(state);
  WriteUploadMarker();
}

bool MatchShadowRule(const std::string& pattern, std::string_view input) {
  // Text that lacks every literal of which a match needs one is not
  // searched, and the pattern not compiled for it.
  if (policy::IsPlainPattern(pattern) && !policy::FindRequiredLiterals(pattern).MayMatch(input)) {
    return false;
  }
  // A pattern that fails to compile leaves no cache entry, so it is compiled again on each call
  // and matches nothing.
  Result<RegexPtr> re = RegexpCompileCached(pattern);
  return re.ok() && (*re)->Match(input);
}

bool TryShadowFileLock(file::FileLock* lock) { return lock->TryLock().ok(); }

void ShadowFileUnlock(file::FileLock* lock) { lock->Unlock(); }

void WithShadowLock(const std::function<void()>& fn) {
  std::string lockPath = ShadowLockPath();
  (void)file::MkdirAll(file::Dir(lockPath));
  file::FileLock lock;
  // The lock file sits beside the log. If it still cannot be opened after the directory attempt,
  // fn runs with no lock at all.
  if (!lock.Open(lockPath).ok()) {
    fn();
    return;
  }
  // TryLock does not wait: when another process holds the lock, this call is not tallied.
  if (!TryShadowFileLock(&lock)) return;
  fn();
  ShadowFileUnlock(&lock);
}

void ShadowEvaluate(const PreInput& req) {
  const std::vector<ShadowRule>& rules = LoadGuardRules();
  // An empty catalog means decoding failed, so nothing is read or written.
  if (rules.empty()) return;
  // Without a home directory there is no per-user place for the tally.
  if (ShadowLogPath().empty()) return;
  // The match text is derived once, outside the lock, and shared by every rule.
  const std::string matchText = policy::ExtractMatchString(req.toolInput);
  WithShadowLock([&] {
    ShadowState state = ReadShadowState();
    // The total grows for every tallied call, whether or not any rule matches.
    Increment(&state.totalEvents);
    for (const ShadowRule& rule : rules) {
      // A rule applies when its tool is "*" or equals the call's tool name exactly. A rule with an
      // empty pattern never counts.
      if (rule.tool != "*" && rule.tool != req.toolName) continue;
      if (rule.pattern.empty()) continue;
      // operator[] creates a missing id at zero, so a first match stores 1; rules sharing an id
      // share one counter.
      if (MatchShadowRule(rule.pattern, matchText)) Increment(&state.counts[rule.ruleID]);
    }
    // The state is written before any upload, so the counts survive a failed send. A successful
    // upload then writes the reset state over it.
    WriteShadowState(state);
    if (ShouldUploadShadow(state)) UploadShadowLog(state);
  });
}

}  // namespace quarn::hook
