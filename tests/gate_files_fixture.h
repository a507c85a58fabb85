// Shared set-up of the black-box tests of the conformance gate's files: the
// journal verified as a reader who trusts nothing in it would, the gate put
// into a state as an earlier process would have left it, and hook processes
// run in parallel, killed halfway, with one file operation failing, or
// without the capabilities that bypass file permissions.
#ifndef QUARN_TESTS_GATE_FILES_FIXTURE_H_
#define QUARN_TESTS_GATE_FILES_FIXTURE_H_

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "tests/conformance_fixture.h"

namespace quarn::testing {

inline const std::string kLockRel = kDir + "/gate.lock";
inline const std::string kInstall = BashCall("quarn-hook install --apply");

// The journal as a reader who trusts nothing in it sees it: every line that
// parses is a receipt whose hash is recomputed from the line's own bytes (the
// final "hash" member blanked), whose prev_hash is the hash before it and
// whose seq is one more. Lines that do not parse are counted and skipped.
struct Chain {
  std::string error;  // empty when the chain verifies
  std::vector<std::string> kinds;
  std::vector<uint64_t> seqs;
  std::string head = "genesis";
  uint64_t seq = 0;
  int unparsable = 0;
  std::string state;    // the state the last transition entered; "" before one
  int initialized = 0;  // "conformance gate initialized" transitions
};

inline Chain VerifyJournal(const std::string& path) {
  Chain c;
  lines::LineReader reader((1 << 20) - 1);
  if (Status s = reader.Open(path); !s.ok()) {
    c.error = s.message();
    return c;
  }
  for (lines::Line l; reader.Next(&l);) {
    const std::string line(l.text);
    Result<json::Value> v = json::ParseWhole(line);
    if (l.tooLong || !v.ok() || !v->IsObject()) {
      ++c.unparsable;
      continue;
    }
    const json::Value* seq = v->FindExact("seq");
    const json::Value* prev = v->FindExact("prev_hash");
    const json::Value* hash = v->FindExact("hash");
    const json::Value* kind = v->FindExact("kind");
    const std::string tail = "\"hash\":\"" + (hash ? hash->str : "") + "\"}";
    if (!seq || !prev || !hash || !kind || line.size() < tail.size() ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
      c.error = "not a receipt line: " + line.substr(0, 200);
      return c;
    }
    const std::string blanked = line.substr(0, line.size() - tail.size()) + "\"hash\":\"\"}";
    const std::string at(seq->raw);
    if (crypto::Sha256Hex(blanked) != hash->str) c.error = "hash mismatch at " + at;
    if (prev->str != c.head) c.error = "prev_hash mismatch at " + at;
    if (at != std::to_string(c.seq + 1)) c.error = "seq " + at + " after " + std::to_string(c.seq);
    if (!c.error.empty()) return c;
    c.kinds.push_back(kind->str);
    if (kind->str == "transition") {
      c.state = Member(line, "to");
      c.initialized += Member(line, "reason") == "conformance gate initialized";
    }
    c.seq += 1;
    c.seqs.push_back(c.seq);
    c.head = hash->str;
  }
  if (!reader.error().ok()) c.error = reader.error().message();
  return c;
}

inline std::map<std::string, int> Counts(const std::vector<std::string>& kinds) {
  std::map<std::string, int> out;
  for (const std::string& k : kinds) ++out[k];
  return out;
}

// One file operation in the gate's directory that fails: the `step`th of the
// calls the shim counts (`call` and `name` narrow them; "" counts every one).
struct Fault {
  std::string call;
  std::string name;
  int step = 1;
  std::string err = "EIO";
  std::vector<int> then = {};  // later steps that fail as well
};

// The steps `f` fails, as the shim takes them ("15" or "15,17,18").
inline std::string Steps(const Fault& f) {
  std::string steps = std::to_string(f.step);
  for (int later : f.then) steps += "," + std::to_string(later);
  return steps;
}

class GateFilesTest : public ConformanceTest {
 protected:
  std::string Abs(const std::string& rel) const { return r_.home() + "/" + rel; }
  Chain Journal() const { return VerifyJournal(Abs(kJournalRel)); }

  // state.json must parse, name a legal state and carry the journal's head.
  void ExpectStateAtHead(const Chain& c, const std::string& wantState) {
    const std::string text = r_.ReadHomeFile(kStateRel);
    Result<json::Value> v = json::ParseWhole(text);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(Member(text, "state"), wantState);
    const json::Value* seq = v->FindExact("receipt_seq");
    ASSERT_NE(seq, nullptr);
    EXPECT_EQ(seq->raw, std::to_string(c.seq));
    EXPECT_EQ(Member(text, "last_receipt_hash"), c.head);
  }

  // `n` processes started at once, each by `run`.
  std::vector<RunResult> Parallel(int n, const std::function<RunResult()>& run) {
    gw_.Settle();
    std::vector<RunResult> results(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] { results[i] = run(); });
    }
    for (std::thread& t : threads) t.join();
    return results;
  }
  // What `run` does with the process killed (the preloaded shim) as it
  // renames a file over the one named `name`.
  RunResult KilledAtRename(const std::string& name, const std::function<RunResult()>& run) {
    r_.env["LD_PRELOAD"] = QUARN_KILL_ON_RENAME_LIB;
    r_.env["QUARN_TEST_KILL_ON_RENAME"] = name;
    r_.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    RunResult r = run();
    r_.env.erase("LD_PRELOAD");
    r_.env.erase("QUARN_TEST_KILL_ON_RENAME");
    r_.env.erase("ASAN_OPTIONS");
    return r;
  }
  // `n` hook processes started at once, each given `input`.
  std::vector<RunResult> Parallel(int n, const std::string& input) {
    return Parallel(n, [&] { return Pre(input); });
  }

  // `n` receipts appended by degraded calls that find no probe due, none of
  // them reported. The record is left with its probe due.
  void Backlog(int n) {
    r_.WriteHomeFile(kOutageRel, R"({"probe_attempts":0,"next_probe_at":"2999-01-01T00:00:00Z"})");
    for (int i = 0; i < n; i += 50) {
      for (const RunResult& r : Parallel(std::min(50, n - i), ReadCall())) {
        ASSERT_EQ(r.exitCode, 0) << r.err;
      }
    }
    r_.WriteHomeFile(kOutageRel, R"({"probe_attempts":0,"next_probe_at":"2000-01-01T00:00:00Z"})");
  }

  // The seqs of the conformance receipts the gateway received.
  std::multiset<uint64_t> ReportedSeqs() const {
    std::multiset<uint64_t> seqs;
    for (const Received& q : gw_.Requests("POST", "/v1/learning/receipts")) {
      Result<json::Value> body = json::ParseWhole(q.body);
      if (!body.ok()) continue;
      const json::Value* r = body->FindExact("conformance_receipt");
      if (r == nullptr || r->FindExact("seq") == nullptr) continue;
      seqs.insert(std::stoull(std::string(r->FindExact("seq")->raw)));
    }
    return seqs;
  }

  // Runs the hook with file permissions binding even when the tests run as
  // root: without the capabilities that bypass them.
  RunResult RunBound(const std::vector<std::string>& args,
                     const std::optional<std::string>& input = std::nullopt) const {
    if (geteuid() != 0) return r_.Run(args, input);
    std::vector<std::string> all = {"--bounding-set=-dac_override,-dac_read_search",
                                    HookRunner::BinaryPath()};
    all.insert(all.end(), args.begin(), args.end());
    return r_.RunProgram("/usr/bin/setpriv", all, input);
  }
  static bool CanBindPermissions() {
    return geteuid() != 0 || access("/usr/bin/setpriv", X_OK) == 0;
  }

  // Puts the gate into `state` (with `posture`) as an earlier process would
  // have left it, keeping the chain head of its state file.
  void MoveGate(const std::string& state, const std::string& posture = "") {
    const std::string text = r_.ReadHomeFile(kStateRel);  // the parsed members point into it
    Result<json::Value> v = json::ParseWhole(text);
    ASSERT_TRUE(v.ok());
    std::string s = R"({"version":"conformance-state-v1","state":)" + json::Quote(state) +
                    R"(,"entered_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z",)"
                    R"("receipt_seq":)" +
                    std::string(v->FindExact("receipt_seq")->raw) + R"(,"last_receipt_hash":)" +
                    json::Quote(v->FindExact("last_receipt_hash")->str);
    if (!posture.empty()) s += R"(,"degraded_posture":)" + json::Quote(posture);
    r_.WriteHomeFile(kStateRel, s + "}");
  }

  // What `run` does with `f` injected; *failed receives the calls that failed
  // ("fsync /…/receipts.jsonl\n"), "" when the process never reached the step.
  RunResult Failing(const Fault& f, const std::function<RunResult()>& run,
                    std::string* failed = nullptr) {
    const std::string log = r_.tmpdir() + "/failed-call";
    unlink(log.c_str());
    const std::map<std::string, std::string> vars = {
        {"LD_PRELOAD", QUARN_FAIL_CALL_LIB},
        {"ASAN_OPTIONS", "verify_asan_link_order=0"},
        {"QUARN_TEST_FAIL_AT_STEP", Steps(f)},
        {"QUARN_TEST_FAIL_ERRNO", f.err},
        {"QUARN_TEST_FAIL_UNDER", Abs(kDir)},
        {"QUARN_TEST_FAIL_CALL", f.call},
        {"QUARN_TEST_FAIL_NAME", f.name},
        {"QUARN_TEST_FAIL_LOG", log},
    };
    for (const auto& [k, v] : vars) r_.env[k] = v;
    RunResult r = run();
    for (const auto& [k, v] : vars) r_.env.erase(k);
    if (failed != nullptr) {
      Result<std::string> text = file::ReadFile(log, 1 << 16);
      *failed = text.ok() ? *text : "";
    }
    return r;
  }

  // The state `conformance status` names; "" when it reports the gate inactive.
  std::string StatusState() const {
    RunResult st = Cmd({"status"});
    EXPECT_EQ(st.exitCode, 0) << st.err;
    if (!st.out.starts_with("state: ")) return "";
    return st.out.substr(7, st.out.find('\n') - 7);
  }

  // Two failures of the governed path recorded within the last minute.
  void TwoFailures() {
    const std::string now = timefmt::RFC3339(std::chrono::system_clock::now());
    r_.WriteHomeFile(kOutageRel, R"({"consecutive_failures":2,"first_failure_at":")" + now +
                                     R"(","last_failure_at":")" + now + R"("})");
  }
  // A gateway against which a degraded gate recovers: it serves the charter
  // and approves every evaluation, and the host runs this program's hook.
  void RecoverableGateway() {
    ServeCharter();
    InstallHook();
    Evaluate(Answer{200, R"({"verdict":"approved","action_id":"a-1"})"});
  }
  // A recovery probe due now.
  void ProbeDue() {
    r_.WriteHomeFile(kOutageRel, R"({"probe_attempts":0,"next_probe_at":"2000-01-01T00:00:00Z"})");
  }
  void Fresh() { ASSERT_EQ(system(("rm -rf '" + Abs(kDir) + "'").c_str()), 0); }
};

}  // namespace quarn::testing

#endif  // QUARN_TESTS_GATE_FILES_FIXTURE_H_
