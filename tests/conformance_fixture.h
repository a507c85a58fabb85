// Shared set-up of the black-box tests of the conformance gate: a gate put
// into any state as an earlier process would have left it, the gate's files
// and the texts the gate writes.
#ifndef QUARN_TESTS_CONFORMANCE_FIXTURE_H_
#define QUARN_TESTS_CONFORMANCE_FIXTURE_H_

#include <string>
#include <vector>

#include "base/json.h"
#include "tests/governed_fixture.h"

namespace quarn::testing {

inline const std::string kArrow = "\xE2\x86\x92";  // →
inline const std::string kDir = ".config/quarn/conformance";
inline const std::string kStateRel = kDir + "/state.json";
inline const std::string kOutageRel = kDir + "/outage.json";
inline const std::string kJournalRel = kDir + "/receipts.jsonl";
// A port nothing listens on.
inline constexpr char kDownURL[] = "http://127.0.0.1:1";

inline constexpr char kInstalledSettings[] =
    R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"quarn-hook pre","timeout":30}]}]}})";

inline const std::string kBootstrapDeny =
    "QUARN: this agent is in bootstrap state " + kDash +
    " governed tools are blocked until registration completes. Only "
    "registration/identity/reachability/policy-fetch actions are allowed (run `quarn-hook "
    "conformance advance` after setup).";

inline std::string DegradedDeny(const std::string& state) {
  return "QUARN: agent is in " + state + " state " + kDash +
         " QUARN is not currently the live approval authority, so governed actions fail closed. "
         "Only the frozen recovery-safe allowlist (recovery-safe-v1) may proceed. Break-glass "
         "(`sudo quarn disable/uninstall`) remains available and never requires QUARN.";
}

inline std::string ReadCall(const std::string& path = "/w/notes.txt") {
  return R"({"session_id":"sess-1","tool_name":"Read","tool_input":{"file_path":")" + path +
         R"("}})";
}
inline std::string EditCall() {
  return R"({"session_id":"sess-1","tool_name":"Edit","tool_input":{"file_path":"/w/a.go"}})";
}

inline std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The member `name` of a JSON object text ("" when absent or not a string).
inline std::string Member(const std::string& obj, const std::string& name) {
  Result<json::Value> v = json::ParseWhole(obj);
  if (!v.ok()) return "";
  const json::Value* m = v->FindExact(name);
  return m != nullptr && m->IsString() ? m->str : "";
}

class ConformanceTest : public GovernedTest {
 protected:
  RunResult Cmd(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"conformance"};
    all.insert(all.end(), args.begin(), args.end());
    return r_.Run(all);
  }

  // A gate initialised by the command (without a key, so nothing is reported),
  // then moved to `state` by editing the state file as an earlier process
  // would have left it.
  void Gate(const std::string& state, const std::string& previous = "",
            const std::string& posture = "") {
    std::string key = r_.env[std::string("QUARN_API_KEY")];
    r_.env.erase("QUARN_API_KEY");
    RunResult init = Cmd({"init"});
    ASSERT_EQ(init.exitCode, 0) << init.err;
    r_.env["QUARN_API_KEY"] = key;
    if (state == "bootstrap") return;
    std::string s = r_.ReadHomeFile(kStateRel);
    std::string head = s.substr(0, s.find(R"("state":")"));
    std::string tail = s.substr(s.find(R"(,"entered_at")"));
    std::string mid = R"("state":)" + json::Quote(state);
    if (!previous.empty()) mid += R"(,"previous_state":)" + json::Quote(previous);
    s = head + mid + tail;
    if (!posture.empty()) s.insert(s.size() - 1, R"(,"degraded_posture":)" + json::Quote(posture));
    r_.WriteHomeFile(kStateRel, s);
  }

  std::string State() const { return Member(r_.ReadHomeFile(kStateRel), "state"); }

  std::vector<std::string> JournalKinds() const {
    std::vector<std::string> kinds;
    for (const std::string& line : Lines(r_.ReadHomeFile(kJournalRel))) {
      kinds.push_back(Member(line, "kind"));
    }
    return kinds;
  }

  void ServeCharter() {
    Org("team", "gateway");
    Charter("[]", "allow");
  }
  void InstallHook() { r_.WriteHomeFile(".claude/settings.json", kInstalledSettings); }
};

}  // namespace quarn::testing

#endif  // QUARN_TESTS_CONFORMANCE_FIXTURE_H_
