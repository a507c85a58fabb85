/*
 * Tests the conformance gate's state handling: activation from the environment, loading and first
 * initialisation, the state file's encoding, the table of legal edges and Transition's refusals,
 * sections and the lock, and how the state is rebuilt from the journal when the state file is
 * missing, behind, oversized or unusable. Each test runs in the StateTest fixture, whose StateEnv
 * supplies the home directory, the environment and the clock the gate reads. Several gates over
 * one directory stand for separate processes. The journal helpers (AppendReceipt,
 * AppendActionReceipt, kJournalTailWindow) write receipts so that the journal can run ahead of the
 * state file, and expected files are compared byte for byte.
 */
#include "conformance/state.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "conformance/journal.h"
#include "tests/support/charter_testenv.h"
#include "tests/support/json_lines.h"

namespace quarn::conformance {
namespace {

using quarn::testing::Lines;
using quarn::testing::Member;

using quarn::testing::StateEnv;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Escaped bytes that the gate's transition messages place between the two state names, kept as
// escapes so that expected messages match its output exactly.
const std::string kArrow = "\xE2\x86\x92";
// Escaped bytes that the gate's warnings place before their closing clause ("running bootstrap in
// memory", "treating state as degraded").
const std::string kDash = "\xE2\x80\x94";

// A receipt with only its kind set, for appends whose other content does not matter; the append
// itself gives it seq and hashes, as the seq 4 checked in
// SectionsCatchUpWithWhatAnotherProcessWrote shows.
ConformanceReceipt OfKind(const std::string& kind) {
  ConformanceReceipt r;
  r.kind = kind;
  return r;
}

// Permission bits of `path`, or -1 when stat fails, so a missing file never passes as any mode.
int Mode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

// Each test gets a fresh home under StateEnv, so the directory, journal and state file start out
// absent.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With umask 022 a plain mkdir or create would give 0755 or 0644, so the 0700 and 0600 checks
    // show modes the gate chose itself.
    umask(022);
    // Without activation LoadConformanceGate creates nothing, so each test decides for itself
    // whether loading may initialise the gate.
    env_.Unset("QUARN_CONFORMANCE");
    // Receipts carry this id; EveryLegalEdgeMovesWithItsEvidence checks it as agent_id.
    env_.Set("QUARN_AGENT_ID", "agent-7");
  }
  // The path ConformanceStateDir derives from HOME, rebuilt here so the tests can check it
  // independently.
  std::string Dir() const { return env_.home() + "/.config/quarn/conformance"; }
  std::string StateFile() const { return Dir() + "/state.json"; }
  std::string Journal() const { return Dir() + "/receipts.jsonl"; }

  // A gate in `state` whose files exist.
  ConformanceGate GateIn(const std::string& state) {
    // Initialize writes the bootstrap state file and the first receipt (seq 1); the state set next
    // is in memory only, so the file still says bootstrap while Transition starts from `state`.
    ConformanceGate g(Dir());
    EXPECT_TRUE(g.Initialize().ok());
    g.state.state = state;
    return g;
  }

  // Owns the home, the environment variables and the clock every gate in the test reads.
  StateEnv env_;
};

// XDG_CONFIG_HOME is ignored; an empty or unset HOME gives no directory, and then even activation
// loads no gate instead of writing anywhere else.
TEST_F(StateTest, StateDirFromHomeOnly) {
  env_.Set("XDG_CONFIG_HOME", "/elsewhere");
  EXPECT_EQ(ConformanceStateDir(), Dir());
  env_.Set("HOME", "");
  EXPECT_EQ(ConformanceStateDir(), "");
  env_.Set("QUARN_CONFORMANCE", "1");
  EXPECT_EQ(LoadConformanceGate(), nullptr);
  env_.Unset("HOME");
  EXPECT_EQ(ConformanceStateDir(), "");
}

TEST_F(StateTest, EnvActivationValues) {
  // Accepted values are exactly the four names after trimming and lower-casing: "yes", "2",
  // "enforcing" and the empty string do not activate.
  const std::pair<const char*, bool> cases[] = {
      {"1", true},     {"on", true},       {" On ", true},  {"TRUE", true},
      {"enforce", true}, {"\tEnForce\n", true}, {"yes", false}, {"2", false},
      {"", false},     {"off", false},     {"0", false},    {"enforcing", false},
  };
  for (const auto& [value, want] : cases) {
    env_.Set("QUARN_CONFORMANCE", value);
    EXPECT_EQ(ConformanceEnvActivated(), want) << "'" << value << "'";
  }
  // An unset variable counts as not activated, like an empty one.
  env_.Unset("QUARN_CONFORMANCE");
  EXPECT_FALSE(ConformanceEnvActivated());
}

// No state file and no activation: the gate is off and nothing is created, not even ~/.config.
TEST_F(StateTest, MissingStateFileWithoutActivationIsOff) {
  EXPECT_EQ(LoadConformanceGate(), nullptr);
  EXPECT_FALSE(StateEnv::Exists(env_.home() + "/.config"));
}

TEST_F(StateTest, ActivationInitialisesBootstrapWithFirstReceipt) {
  // The value's surrounding spaces and capital letter are ignored by activation, as in
  // EnvActivationValues.
  env_.Set("QUARN_CONFORMANCE", " On ");
  std::unique_ptr<ConformanceGate> g = LoadConformanceGate();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->state.state, "bootstrap");

  std::vector<std::string> j = Lines(StateEnv::Read(Journal()));
  ASSERT_EQ(j.size(), 1u);
  std::string hash = Member(j[0], "hash");
  // Member returns the raw JSON text, so a 64-character hash arrives with its two quotes; substr
  // strips them.
  ASSERT_EQ(hash.size(), 66u);
  hash = hash.substr(1, 64);
  // previous_state and degraded_posture are absent because they are empty; entered_at and
  // updated_at both come from the fixture clock, and receipt_seq 1 with this hash point at the
  // initialization receipt.
  EXPECT_EQ(StateEnv::Read(StateFile()),
            R"({"version":"conformance-state-v1","state":"bootstrap",)"
            R"("entered_at":"2026-03-01T12:00:00Z","updated_at":"2026-03-01T12:00:00Z",)"
            R"("receipt_seq":1,"last_receipt_hash":")" +
                hash + R"("})");
  // The first receipt chains from the genesis value and records bootstrap both as the state it was
  // written in and as its target.
  EXPECT_EQ(j[0],
            R"({"version":"conformance-receipt-v1","seq":1,"kind":"transition",)"
            R"("occurred_at":"2026-03-01T12:00:00Z","state":"bootstrap","to":"bootstrap",)"
            R"("reason":"conformance gate initialized","prev_hash":"genesis","hash":")" +
                hash + R"("})");
  // The parent .config created on the way is 0700 like the state directory; both files are 0600.
  EXPECT_EQ(Mode(env_.home() + "/.config"), 0700);
  EXPECT_EQ(Mode(Dir()), 0700);
  EXPECT_EQ(Mode(StateFile()), 0600);
  EXPECT_EQ(Mode(Journal()), 0600);
  // The atomic replace leaves no temporary file beside state.json.
  EXPECT_FALSE(StateEnv::Exists(StateFile() + ".tmp"));

  // Once the file exists the variable no longer matters.
  env_.Unset("QUARN_CONFORMANCE");
  // A second load reads the existing state file as it is and appends nothing: the journal still
  // holds one line.
  std::unique_ptr<ConformanceGate> again = LoadConformanceGate();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->state.state, "bootstrap");
  EXPECT_EQ(again->state.receiptSeq, 1u);
  EXPECT_EQ(again->state.lastReceiptHash, hash);
  EXPECT_EQ(Lines(StateEnv::Read(Journal())).size(), 1u);
}

TEST_F(StateTest, ActivationWithUnwritableDirectoryRunsBootstrapInMemory) {
  env_.Set("QUARN_CONFORMANCE", "true");
  // A regular file where .config should be makes the directory's mkdir fail.
  StateEnv::Write(env_.home() + "/.config", "not a directory");
  CaptureStderr();
  std::unique_ptr<ConformanceGate> g = LoadConformanceGate();
  std::string err = GetCapturedStderr();
  ASSERT_NE(g, nullptr);
  // In memory the gate is bootstrap at the genesis head with seq 0 and no entry time, since no
  // initialization receipt was written.
  EXPECT_EQ(g->state.version, "conformance-state-v1");
  EXPECT_EQ(g->state.state, "bootstrap");
  EXPECT_EQ(g->state.receiptSeq, 0u);
  EXPECT_EQ(g->state.lastReceiptHash, "genesis");
  EXPECT_EQ(g->state.enteredAt, "");
  // The cause (starting with the failed mkdir) sits in parentheses between the fixed prefix and
  // suffix.
  EXPECT_TRUE(text::HasPrefix(err, "[QUARN] conformance: cannot persist state (mkdir "));
  EXPECT_TRUE(text::HasSuffix(err, ") " + kDash + " running bootstrap in memory\n")) << err;
}

// Loading checks neither the version nor the state name and ignores unknown members; an unknown
// name only surfaces later as Transition's "unknown current state".
TEST_F(StateTest, ReadableStateLoadsAsFoundWhateverTheName) {
  for (const char* state : {"registered", "paused", "Degraded"}) {
    StateEnv::Write(StateFile(), std::string(R"({"version":"x","state":")") + state +
                                     R"(","receipt_seq":4,"last_receipt_hash":"abc","extra":1})");
    std::unique_ptr<ConformanceGate> g = LoadConformanceGate();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->state.state, state);
    EXPECT_EQ(g->state.version, "x");
    EXPECT_EQ(g->state.receiptSeq, 4u);
  }
}

TEST_F(StateTest, UnusableStateFileIsDegradedInMemoryWithJournalHead) {
  // Two good receipts, then a broken last line.
  ConformanceGate w = GateIn("registered");
  ASSERT_TRUE(AppendReceipt(w, OfKind("degraded_deny")).ok());
  std::string good = w.state.lastReceiptHash;
  ASSERT_EQ(w.state.receiptSeq, 2u);
  std::string j = StateEnv::Read(Journal()) + "{\"seq\":3,\"hash\":\"cut";
  StateEnv::Write(Journal(), j);

  // Each content names no usable state: an empty object or empty name, text that is not JSON, a
  // wrong type, or nothing at all.
  for (const char* content : {"{}", R"({"state":""})", "not json", R"({"state":5})", ""}) {
    StateEnv::Write(StateFile(), content);
    CaptureStderr();
    std::unique_ptr<ConformanceGate> g = LoadConformanceGate();
    // The warning says unreadable for every one of these, although each file was read; only the
    // stateUnreadable flag tells the two apart.
    EXPECT_EQ(GetCapturedStderr(), "[QUARN] conformance: state file unreadable " + kDash +
                                       " treating state as degraded (fail closed)\n");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->state.state, "degraded") << content;
    EXPECT_EQ(g->state.receiptSeq, 2u);
    EXPECT_EQ(g->state.lastReceiptHash, good);
    // Degraded is set in memory without a transition, so no previous state or posture is recorded.
    EXPECT_EQ(g->state.previousState, "");
    EXPECT_EQ(g->state.degradedPosture, "");
    EXPECT_EQ(StateEnv::Read(StateFile()), content);  // nothing written yet
  }

  // Without a journal the head is the genesis.
  ASSERT_EQ(unlink(Journal().c_str()), 0);
  StateEnv::Write(StateFile(), "{}");
  CaptureStderr();
  std::unique_ptr<ConformanceGate> g = LoadConformanceGate();
  GetCapturedStderr();
  EXPECT_EQ(g->state.receiptSeq, 0u);
  EXPECT_EQ(g->state.lastReceiptHash, "genesis");
}

// Two gates of one directory stand for two processes.
TEST_F(StateTest, SectionsCatchUpWithWhatAnotherProcessWrote) {
  // Gate a initialises the files and b loads them, so both start at seq 1.
  ConformanceGate a = GateIn("bootstrap");
  std::unique_ptr<ConformanceGate> b = LoadConformanceGate();
  ASSERT_NE(b, nullptr);
  const hook::PreInput call{"Bash", R"({"command":"ls"})", "s"};
  // These two appends take seq 2 and seq 3; the second stands for a writer killed before its state
  // file was written.
  ASSERT_TRUE(AppendActionReceipt(a, "bootstrap_deny", call, std::nullopt).ok());
  // Appended, then killed before the state file was written.
  ASSERT_TRUE(AppendReceipt(a, OfKind("bootstrap_deny")).ok());
  const std::string third = a.state.lastReceiptHash;

  // b still holds seq 1: its next receipt continues from the journal's head.
  Result<ConformanceReceipt> next = AppendReceipt(*b, OfKind("bootstrap_deny"));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->seq, 4u);
  EXPECT_EQ(next->prevHash, third);
  // A process that loads now takes the journal's head over the state file's.
  std::unique_ptr<ConformanceGate> c = LoadConformanceGate();
  EXPECT_EQ(c->state.receiptSeq, 4u);
  EXPECT_EQ(c->state.lastReceiptHash, next->hash);

  // A transition by a is seen by b's next section.
  CaptureStderr();
  ASSERT_TRUE(a.Transition("registered", {"r",
                                          {{"identity_present", true},
                                           {"gateway_reachable", true},
                                           {"policy_fetched", true}}})
                  .ok());
  GetCapturedStderr();
  EXPECT_EQ(a.state.receiptSeq, 5u);
  {
    // The journal head moved since b last looked, so the section reads the state file again and
    // finds a's transition and its seq 5.
    GateSection section(*b);
    ASSERT_TRUE(section.ok());
    EXPECT_EQ(b->state.state, "registered");
    EXPECT_EQ(b->state.receiptSeq, 5u);
  }
  std::vector<std::string> j = Lines(StateEnv::Read(Journal()));
  ASSERT_EQ(j.size(), 5u);
  // Although two gates wrote, the chain has no gap or repeat: each prev_hash is the previous
  // line's hash and seqs run 1 to 5.
  for (size_t i = 1; i < j.size(); ++i) {
    EXPECT_EQ(Member(j[i], "prev_hash"), Member(j[i - 1], "hash")) << i;
    EXPECT_EQ(Member(j[i], "seq"), std::to_string(i + 1));
  }
}

TEST_F(StateTest, NestedSectionsShareOneLockAndDeferWorkToTheEnd) {
  ConformanceGate g = GateIn("bootstrap");
  // The lock file is created by the initialising section with mode 0600.
  EXPECT_EQ(Mode(Dir() + "/gate.lock"), 0600);
  std::vector<std::string> order;
  {
    GateSection outer(g);
    ASSERT_TRUE(outer.ok());
    {
      GateSection inner(g);
      EXPECT_TRUE(inner.ok());
      // Work handed over inside the inner section waits for the outermost section, not the inner
      // one, to end.
      g.AfterUnlock([&] { order.push_back("deferred"); });
    }
    // The inner section's end kept the lock: only the outermost one releases it.
    EXPECT_TRUE(g.Locked());
    file::FileLock other;
    // A second FileLock on the same file, as another process would take, fails while the section
    // holds the lock.
    ASSERT_TRUE(other.Open(Dir() + "/gate.lock").ok());
    EXPECT_FALSE(other.TryLock().ok());
    order.push_back("section ends");
  }
  // The deferred work ran only after the outer section's body had finished.
  EXPECT_EQ(order, (std::vector<std::string>{"section ends", "deferred"}));
  EXPECT_FALSE(g.Locked());
  file::FileLock other;
  // Once the outermost section ended, another lock can be taken at once.
  ASSERT_TRUE(other.Open(Dir() + "/gate.lock").ok());
  EXPECT_TRUE(other.TryLock().ok());
  // Outside any section AfterUnlock runs its work immediately.
  g.AfterUnlock([&] { order.push_back("at once"); });
  EXPECT_EQ(order.back(), "at once");
}

TEST_F(StateTest, StateFileRoundTripAndOmissions) {
  ConformanceStateFile s;
  s.version = "conformance-state-v1";
  s.state = "degraded";
  s.previousState = "enforcing";
  s.enteredAt = "2026-03-01T12:00:00Z";
  s.updatedAt = "2026-03-01T12:00:05Z";
  // The largest uint64 value must come out as the exact integer, which a floating-point encoding
  // would round.
  s.receiptSeq = 18446744073709551615u;
  s.lastReceiptHash = "h<&>";
  s.degradedPosture = "learning";
  std::string text = EncodeConformanceState(s);
  EXPECT_EQ(text,
            R"({"version":"conformance-state-v1","state":"degraded","previous_state":"enforcing",)"
            R"("entered_at":"2026-03-01T12:00:00Z","updated_at":"2026-03-01T12:00:05Z",)"
            R"("receipt_seq":18446744073709551615,"last_receipt_hash":"h\u003c\u0026\u003e",)"
            R"("degraded_posture":"learning"})");
  Result<ConformanceStateFile> back = DecodeConformanceState(text);
  ASSERT_TRUE(back.ok());
  // Re-encoding the decoded file reproduces the text byte for byte, so decoding keeps every field.
  EXPECT_EQ(EncodeConformanceState(*back), text);

  ConformanceStateFile bare;
  // Only previous_state and degraded_posture are omitted when empty; the other members appear even
  // as empty strings or 0.
  EXPECT_EQ(EncodeConformanceState(bare),
            R"({"version":"","state":"","entered_at":"","updated_at":"","receipt_seq":0,)"
            R"("last_receipt_hash":""})");

  // Lenient names; wrong types fail.
  Result<ConformanceStateFile> lenient = DecodeConformanceState(R"({"STATE":"enforcing"})");
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ(lenient->state, "enforcing");
  // A negative seq, a seq given as a string and a non-object document all fail instead of being
  // coerced.
  EXPECT_FALSE(DecodeConformanceState(R"({"receipt_seq":-1})").ok());
  EXPECT_FALSE(DecodeConformanceState(R"({"receipt_seq":"1"})").ok());
  EXPECT_FALSE(DecodeConformanceState("[]").ok());
}

// The table as the gate must have it, written out independently.
struct Edge {
  const char* from;
  const char* to;
  std::vector<std::string> required;
};
// The order matters: TableHasExactlyTheElevenEdges compares index by index, and refusal messages
// list missing names in the order of `required`.
const std::vector<Edge> kEdges = {
    {"bootstrap", "registered", {"identity_present", "gateway_reachable", "policy_fetched"}},
    {"bootstrap", "break_glass", {"operator_break_glass"}},
    {"registered", "enforcing",
     {"native_gate_disabled", "gateway_reachable", "posture_verified",
      "reachability_probe_round_trip"}},
    {"registered", "degraded", {"quarn_unreachable"}},
    {"registered", "break_glass", {"operator_break_glass"}},
    {"enforcing", "degraded", {"quarn_unreachable"}},
    {"enforcing", "break_glass", {"operator_break_glass"}},
    // receipts_reconciled is recorded on the way out of degraded, not required:
    // what a recovery's bound left is reported by the calls after it.
    {"degraded", "registered", {"gateway_reachable", "policy_fetched"}},
    {"degraded", "enforcing",
     {"native_gate_disabled", "gateway_reachable", "posture_verified",
      "reachability_probe_round_trip", "receipts_reconciled"}},
    {"degraded", "break_glass", {"operator_break_glass"}},
    {"break_glass", "bootstrap", {"reinstall"}},
};
// All five states; the ordered pairs that are not in kEdges, self-loops included, are the illegal
// ones.
const char* const kStates[] = {"bootstrap", "registered", "enforcing", "degraded", "break_glass"};

TEST_F(StateTest, TableHasExactlyTheElevenEdges) {
  const auto& table = ConformanceTransitions();
  ASSERT_EQ(table.size(), kEdges.size());
  for (size_t i = 0; i < kEdges.size(); ++i) {
    EXPECT_EQ(table[i].from, kEdges[i].from);
    EXPECT_EQ(table[i].to, kEdges[i].to);
    EXPECT_EQ(table[i].required, kEdges[i].required);
  }
  // Both calls return the same object: the table is built once.
  EXPECT_EQ(&ConformanceTransitions(), &table);
}

TEST_F(StateTest, EveryLegalEdgeMovesWithItsEvidence) {
  for (const Edge& e : kEdges) {
    SCOPED_TRACE(std::string(e.from) + " -> " + e.to);
    ConformanceGate g = GateIn(e.from);
    uint64_t seq = g.state.receiptSeq;
    // The evidence holds exactly the edge's required names, all true, so any refusal would point
    // at the table.
    TransitionEvidence ev{"why", {}};
    for (const std::string& name : e.required) ev.assertions[name] = true;
    // Moving the clock 7 s shows entered_at is taken at the transition, not left from
    // initialisation.
    env_.clock().Advance(std::chrono::seconds(7));
    CaptureStderr();
    Status s = g.Transition(e.to, ev);
    std::string err = GetCapturedStderr();
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(err, "[QUARN] conformance: " + std::string(e.from) + " " + kArrow + " " + e.to +
                       " (why)\n");
    EXPECT_EQ(g.state.state, e.to);
    EXPECT_EQ(g.state.previousState, e.from);
    EXPECT_EQ(g.state.receiptSeq, seq + 1);
    EXPECT_EQ(g.state.enteredAt, timefmt::RFC3339(env_.clock().Now()));
    // Entering degraded records the posture DegradedPostureForEnv gives (enforce here); every
    // other target leaves it empty.
    EXPECT_EQ(g.state.degradedPosture, std::string(e.to) == "degraded" ? "enforce" : "");

    // The state file holds the in-memory state; the receipt was taken in the old state.
    EXPECT_EQ(StateEnv::Read(StateFile()), EncodeConformanceState(g.state));
    std::string last = Lines(StateEnv::Read(Journal())).back();
    // The receipt's state member is the state it was written in, the old one, because the receipt
    // is appended before the state moves.
    EXPECT_EQ(Member(last, "state"), json::Quote(e.from));
    EXPECT_EQ(Member(last, "from"), json::Quote(e.from));
    EXPECT_EQ(Member(last, "to"), json::Quote(e.to));
    EXPECT_EQ(Member(last, "reason"), "\"why\"");
    EXPECT_EQ(Member(last, "agent_id"), "\"agent-7\"");
    EXPECT_EQ(Member(last, "seq"), std::to_string(seq + 1));
    ASSERT_TRUE(ev.assertions.size() > 0);
    EXPECT_NE(Member(last, "assertions"), "<absent>");
  }
}

TEST_F(StateTest, IllegalEdgesAreRefusedAndChangeNothing) {
  std::set<std::pair<std::string, std::string>> legal;
  for (const Edge& e : kEdges) legal.insert({e.from, e.to});
  // Every assertion named anywhere in the table is true, so each refusal below can only come from
  // the edge itself.
  TransitionEvidence all{"r", {}};
  for (const Edge& e : kEdges) {
    for (const std::string& n : e.required) all.assertions[n] = true;
  }
  for (const char* from : kStates) {
    for (const char* to : kStates) {
      if (legal.count({from, to})) continue;
      ConformanceGate g = GateIn(from);
      ConformanceStateFile before = g.state;
      std::string journalBefore = StateEnv::Read(Journal());
      Status s = g.Transition(to, all);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.message(), "conformance: transition " + std::string(from) + " " + kArrow + " " +
                                 to + " is not a legal edge");
      // A refused edge leaves both the in-memory state and the journal untouched.
      EXPECT_EQ(EncodeConformanceState(g.state), EncodeConformanceState(before));
      EXPECT_EQ(StateEnv::Read(Journal()), journalBefore);
    }
  }
}

TEST_F(StateTest, UnknownCurrentStateIsQuoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"paused", R"("paused")"},
      {"Degraded", R"("Degraded")"},
      {"a\"b\\c\x01\xff", R"("a\"b\\c\x01\xff")"},
      {"", R"("")"},
  };
  for (const auto& [state, quoted] : cases) {
    // The gate is never initialised: the check of the current state comes before any file is
    // touched, so no journal is created (checked after the loop).
    ConformanceGate g(Dir());
    g.state.state = state;
    Status s = g.Transition("registered", TransitionEvidence{});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), "conformance: unknown current state " + quoted);
  }
  EXPECT_FALSE(StateEnv::Exists(Journal()));
}

TEST_F(StateTest, MissingAssertionsListedInTableOrder) {
  ConformanceGate g = GateIn("registered");
  std::string journalBefore = StateEnv::Read(Journal());
  // native_gate_disabled and reachability_probe_round_trip are absent and posture_verified is
  // false, so all three are listed in table order; the extra name is ignored and
  // gateway_reachable, being true, is not listed.
  Status s = g.Transition("enforcing", TransitionEvidence{
                                           "r", {{"gateway_reachable", true},
                                                 {"posture_verified", false},
                                                 {"unrelated", true}}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "conformance: transition registered " + kArrow +
                             " enforcing refused; failed assertions: native_gate_disabled, "
                             "posture_verified, reachability_probe_round_trip");
  EXPECT_EQ(g.state.state, "registered");
  EXPECT_EQ(StateEnv::Read(Journal()), journalBefore);
}

TEST_F(StateTest, ReceiptRecordsWholeEvidenceSorted) {
  ConformanceGate g = GateIn("bootstrap");
  // Given out of order, with an extra name that is false, the assertions are recorded whole and
  // sorted by name, as std::map orders them.
  TransitionEvidence ev{"bootstrap assertions",
                        {{"policy_fetched", true},
                         {"identity_present", true},
                         {"gateway_reachable", true},
                         {"extra_name", false}}};
  CaptureStderr();
  ASSERT_TRUE(g.Transition("registered", ev).ok());
  GetCapturedStderr();
  EXPECT_EQ(Member(Lines(StateEnv::Read(Journal())).back(), "assertions"),
            R"({"extra_name":false,"gateway_reachable":true,"identity_present":true,)"
            R"("policy_fetched":true})");
}

TEST_F(StateTest, DegradedPostureFollowsModeAndLeavesWithTheState) {
  const std::string learning =
      "degraded semantics: catastrophic-floor actions fail closed; non-floor actions observe "
      "with local receipts (Phase-1 learning posture, ADR-0011 amendments 1+5)";
  const std::string enforce =
      "degraded semantics: governed actions fail closed; only the frozen recovery-safe "
      "allowlist proceeds, receipted per use (ADR-0011 amendments 2+3+5)";
  env_.Unset("QUARN_MODE");
  // Only QUARN_MODE=learning gives the learning posture; unset or any other mode (shadow here)
  // gives enforce.
  EXPECT_EQ(DegradedPostureForEnv(), std::make_pair(std::string("enforce"), enforce));
  env_.Set("QUARN_MODE", "shadow");
  EXPECT_EQ(DegradedPostureForEnv().first, "enforce");
  env_.Set("QUARN_MODE", "learning");
  EXPECT_EQ(DegradedPostureForEnv(), std::make_pair(std::string("learning"), learning));

  ConformanceGate g = GateIn("enforcing");
  CaptureStderr();
  // QUARN_MODE is learning at this point, so the transition records the learning posture.
  ASSERT_TRUE(g.Transition("degraded", {"down", {{"quarn_unreachable", true}}}).ok());
  GetCapturedStderr();
  EXPECT_EQ(g.state.degradedPosture, "learning");
  EXPECT_TRUE(text::Contains(StateEnv::Read(StateFile()), R"("degraded_posture":"learning")"));
  std::string last = Lines(StateEnv::Read(Journal())).back();
  // The transition receipt into degraded carries the posture and its semantics text as summary.
  EXPECT_EQ(Member(last, "posture"), "\"learning\"");
  EXPECT_EQ(Member(last, "summary"), json::Quote(learning));
  // The first recovery probe is scheduled 15 s after entering degraded.
  std::string outage = StateEnv::Read(Dir() + "/outage.json");
  // The outage record is written with the transition into degraded: no probe attempted yet, the
  // first one due 15 s after the fixture clock's time.
  EXPECT_TRUE(text::Contains(outage, R"("probe_attempts":0)")) << outage;
  EXPECT_TRUE(text::Contains(outage, R"("next_probe_at":"2026-03-01T12:00:15Z")")) << outage;

  // A later mode change does not matter; leaving degraded removes the posture.
  env_.Set("QUARN_MODE", "enforce");
  CaptureStderr();
  // The extra receipts_reconciled name is not required for this edge but is recorded with the
  // rest.
  ASSERT_TRUE(g.Transition("registered", {"back",
                                          {{"gateway_reachable", true},
                                           {"policy_fetched", true},
                                           {"receipts_reconciled", true}}})
                  .ok());
  GetCapturedStderr();
  EXPECT_EQ(g.state.degradedPosture, "");
  EXPECT_EQ(g.state.previousState, "degraded");
  EXPECT_FALSE(text::Contains(StateEnv::Read(StateFile()), "degraded_posture"));
  last = Lines(StateEnv::Read(Journal())).back();
  // The receipt leaving degraded was written in the degraded state yet carries no posture member.
  EXPECT_EQ(Member(last, "state"), "\"degraded\"");
  EXPECT_EQ(Member(last, "posture"), "<absent>");
}

TEST_F(StateTest, ReceiptWriteFailureChangesNothing) {
  ConformanceGate g = GateIn("registered");
  // A directory in place of the journal makes the receipt's open fail.
  ASSERT_EQ(unlink(Journal().c_str()), 0);
  ASSERT_EQ(mkdir(Journal().c_str(), 0700), 0);
  ConformanceStateFile before = g.state;
  std::string fileBefore = StateEnv::Read(StateFile());
  Status s = g.Transition("degraded", {"down", {{"quarn_unreachable", true}}});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(text::HasPrefix(s.message(), "conformance: transition receipt write failed: open "))
      << s.message();
  // The failed receipt write leaves the in-memory state and the state file as they were.
  EXPECT_EQ(EncodeConformanceState(g.state), EncodeConformanceState(before));
  EXPECT_EQ(StateEnv::Read(StateFile()), fileBefore);
}

// The transition's receipt is in the journal, so the transition is made:
// the state file left behind is warned of, and every reader takes the state
// from the journal.
TEST_F(StateTest, PersistFailureAfterReceiptKeepsTheNewStateInMemory) {
  ConformanceGate g = GateIn("bootstrap");
  std::string fileBefore = StateEnv::Read(StateFile());
  // The gate's directory moved to a path that leaves room for its files but
  // not for a temporary file beside state.json: only the state write fails.
  std::string deep = env_.home();
  const size_t size = PATH_MAX - 1 - std::string("/receipts.jsonl").size();
  // Adds 200-character directories while one more, plus its slash and a final component of at
  // least two characters, still fits within `size`.
  while (deep.size() + 1 + 200 + 2 <= size) {
    deep += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  // The last component pads the directory to exactly `size` characters; rename creates it, so it
  // is not made with mkdir.
  deep += "/" + std::string(size - deep.size() - 1, 'c');
  ASSERT_EQ(rename(Dir().c_str(), deep.c_str()), 0);
  g.dir = deep;
  CaptureStderr();
  Status s = g.Transition("registered", {"r",
                                         {{"identity_present", true},
                                          {"gateway_reachable", true},
                                          {"policy_fetched", true}}});
  // The directory goes back before any check, so the reads below use the normal paths.
  ASSERT_EQ(rename(deep.c_str(), Dir().c_str()), 0);
  const std::string err = GetCapturedStderr();
  ASSERT_TRUE(s.ok()) << s.message();
  // The persist warning comes first and the transition line last, since the state is persisted
  // before success is printed.
  EXPECT_TRUE(text::HasPrefix(err, "[QUARN] conformance: state persist failed: open ")) << err;
  EXPECT_TRUE(
      text::HasSuffix(err, "\n[QUARN] conformance: bootstrap " + kArrow + " registered (r)\n"))
      << err;
  EXPECT_EQ(g.state.state, "registered");
  EXPECT_EQ(g.state.receiptSeq, 2u);
  EXPECT_EQ(Lines(StateEnv::Read(Journal())).size(), 2u);
  // The file on disk still says bootstrap, yet a new load takes registered and seq 2 from the
  // journal.
  EXPECT_EQ(StateEnv::Read(StateFile()), fileBefore);
  std::unique_ptr<ConformanceGate> loaded = LoadConformanceGate();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->state.state, "registered");
  EXPECT_EQ(loaded->state.receiptSeq, 2u);
}

// Without a state file (lost, or never written by an initialisation killed
// after its journal line) the journal decides: the gate takes the state its
// last transition entered, with its head, and writes only the state file.
// A journal whose last transition lies beyond the tail window is continued by
// a fresh initialisation, in one chain.
TEST_F(StateTest, WithoutAStateFileTheJournalDecides) {
  // The journal gets initialisation (seq 1), the transition to registered (seq 2) and a
  // governed_deny (seq 3).
  ConformanceGate w(Dir());
  ASSERT_TRUE(w.Initialize().ok());
  CaptureStderr();
  ASSERT_TRUE(w.Transition("registered", {"r",
                                          {{"identity_present", true},
                                           {"gateway_reachable", true},
                                           {"policy_fetched", true}}})
                  .ok());
  GetCapturedStderr();
  ASSERT_TRUE(AppendReceipt(w, OfKind("governed_deny")).ok());
  const std::string journal = StateEnv::Read(Journal());

  // With no state file and activation set, loading restores from the journal instead of
  // initialising again.
  ASSERT_EQ(unlink(StateFile().c_str()), 0);
  env_.Set("QUARN_CONFORMANCE", "1");
  std::unique_ptr<ConformanceGate> g = LoadConformanceGate();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->state.state, "registered");
  EXPECT_EQ(g->state.previousState, "bootstrap");
  EXPECT_EQ(g->state.enteredAt, w.state.enteredAt);
  EXPECT_EQ(g->state.receiptSeq, 3u);
  EXPECT_EQ(g->state.lastReceiptHash, w.state.lastReceiptHash);
  // Restoring appends nothing: the journal is unchanged, and only the state file is written, with
  // registered and seq 3.
  EXPECT_TRUE(StateEnv::Read(Journal()) == journal);
  EXPECT_EQ(Member(StateEnv::Read(StateFile()), "state"), "\"registered\"");
  EXPECT_EQ(Member(StateEnv::Read(StateFile()), "receipt_seq"), "3");

  ASSERT_EQ(unlink(StateFile().c_str()), 0);
  ConformanceGate again(Dir());
  bool restored = false;
  // Initialize called directly does the same and reports it through `restored`.
  ASSERT_TRUE(again.Initialize(&restored).ok());
  EXPECT_TRUE(restored);
  EXPECT_EQ(again.state.state, "registered");
  EXPECT_TRUE(StateEnv::Read(Journal()) == journal);

  ASSERT_TRUE(
      file::AppendFile(Journal(), std::string(kJournalTailWindow, 'x') + "\n", file::Flush::kNo)
          .ok());
  ASSERT_TRUE(AppendReceipt(w, OfKind("governed_deny")).ok());
  const std::string head = w.state.lastReceiptHash;
  ASSERT_EQ(unlink(StateFile().c_str()), 0);
  ConformanceGate fresh(Dir());
  ASSERT_TRUE(fresh.Initialize(&restored).ok());
  // No transition is found within the window, so a fresh bootstrap is written instead of a
  // restore.
  EXPECT_FALSE(restored);
  EXPECT_EQ(fresh.state.state, "bootstrap");
  // The new initialization receipt takes seq 5 and chains from seq 4's hash, keeping one chain
  // through the filler line.
  EXPECT_EQ(fresh.state.receiptSeq, 5u);
  std::vector<std::string> j = Lines(StateEnv::Read(Journal()));
  ASSERT_EQ(j.size(), 6u);
  EXPECT_EQ(Member(j[5], "reason"), "\"conformance gate initialized\"");
  EXPECT_EQ(Member(j[5], "prev_hash"), json::Quote(head));
}

// A writer killed between a transition's journal line and the state file:
// whoever loads next takes the state the journal says the gate entered, and
// the receipts after it, so that no transition is ever written twice.
TEST_F(StateTest, StateFileBehindTheJournalTakesItsLastTransition) {
  ConformanceGate w = GateIn("degraded");
  // The saved state file describes degraded entered from registered with the learning posture, all
  // at seq 1.
  w.state.previousState = "registered";
  w.state.degradedPosture = "learning";
  ASSERT_TRUE(w.PersistState(file::Flush::kNo).ok());
  const std::string before = StateEnv::Read(StateFile());
  CaptureStderr();
  ASSERT_TRUE(w.Transition("registered", {"back",
                                          {{"gateway_reachable", true},
                                           {"policy_fetched", true},
                                           {"receipts_reconciled", true}}})
                  .ok());
  GetCapturedStderr();
  const std::string enteredAt = w.state.enteredAt;
  // The transition to registered took seq 2 and this receipt seq 3; the old state file then
  // replaces the new one.
  ASSERT_TRUE(AppendReceipt(w, OfKind("governed_deny")).ok());
  StateEnv::Write(StateFile(), before);  // the state file's rename never happened

  std::unique_ptr<ConformanceGate> g = LoadConformanceGate();
  ASSERT_NE(g, nullptr);
  // The load takes the transition's target, the state it left, its time and its head, and clears
  // the posture, all without writing the file.
  EXPECT_EQ(g->state.state, "registered");
  EXPECT_EQ(g->state.previousState, "degraded");
  EXPECT_EQ(g->state.enteredAt, enteredAt);
  EXPECT_EQ(g->state.degradedPosture, "");
  EXPECT_EQ(g->state.receiptSeq, 3u);
  EXPECT_EQ(g->state.lastReceiptHash, w.state.lastReceiptHash);
  EXPECT_EQ(StateEnv::Read(StateFile()), before);  // in memory only

  // Into degraded: the posture comes back too.
  ASSERT_TRUE(w.PersistState(file::Flush::kNo).ok());
  const std::string registered = StateEnv::Read(StateFile());
  env_.Set("QUARN_MODE", "learning");
  CaptureStderr();
  ASSERT_TRUE(w.Transition("degraded", {"down", {{"quarn_unreachable", true}}}).ok());
  GetCapturedStderr();
  StateEnv::Write(StateFile(), registered);
  g = LoadConformanceGate();
  // The degraded state comes back with the previous state and the learning posture recorded in the
  // transition receipt.
  EXPECT_EQ(g->state.state, "degraded");
  EXPECT_EQ(g->state.previousState, "registered");
  EXPECT_EQ(g->state.degradedPosture, "learning");
  EXPECT_EQ(g->state.receiptSeq, 4u);

  // Receipts after the last transition the state file saw move the head alone.
  ASSERT_TRUE(w.PersistState(file::Flush::kNo).ok());
  const std::string degraded = StateEnv::Read(StateFile());
  ASSERT_TRUE(AppendReceipt(w, OfKind("degraded_deny")).ok());
  // Since no transition was missed, the load moves the head alone and keeps the state from the
  // file.
  g = LoadConformanceGate();
  EXPECT_EQ(g->state.state, "degraded");
  EXPECT_EQ(g->state.receiptSeq, 5u);
  EXPECT_EQ(StateEnv::Read(StateFile()), degraded);

  // More damage behind the head than the tail window shows: what the state
  // file missed cannot be known, so it is unusable.
  ASSERT_TRUE(
      file::AppendFile(Journal(), std::string(kJournalTailWindow, 'x') + "\n", file::Flush::kNo)
          .ok());
  ASSERT_TRUE(AppendReceipt(w, OfKind("degraded_deny")).ok());
  StateEnv::Write(StateFile(), registered);
  CaptureStderr();
  g = LoadConformanceGate();
  EXPECT_EQ(GetCapturedStderr(), "[QUARN] conformance: state file unreadable " + kDash +
                                     " treating state as degraded (fail closed)\n");
  // Degraded in memory without a previous state, at the journal's head; stateUnreadable stays
  // false because the file was read.
  EXPECT_EQ(g->state.state, "degraded");
  EXPECT_EQ(g->state.previousState, "");
  EXPECT_EQ(g->state.receiptSeq, 6u);
  EXPECT_FALSE(g->stateUnreadable);
}

// A state file past its bound (a sparse giant) is unusable, not unreadable:
// degraded in memory, then replaced by the next receipt's state.
TEST_F(StateTest, OversizedStateFileIsUnusableAndReplaced) {
  ConformanceGate w = GateIn("registered");
  ASSERT_TRUE(w.PersistState(file::Flush::kNo).ok());
  // A sparse 3 GiB file, far above kStateFileMaxBytes, so the read stops at the bound and reports
  // it too large.
  ASSERT_EQ(truncate(StateFile().c_str(), off_t{3} << 30), 0);
  CaptureStderr();
  std::unique_ptr<ConformanceGate> g = LoadConformanceGate();
  EXPECT_EQ(GetCapturedStderr(), "[QUARN] conformance: state file unreadable " + kDash +
                                     " treating state as degraded (fail closed)\n");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->state.state, "degraded");
  // Too large counts as unusable, not unreadable, so the gate may replace the file.
  EXPECT_FALSE(g->stateUnreadable);
  // The head comes from the journal, which holds only the initialization receipt.
  EXPECT_EQ(g->state.receiptSeq, 1u);
  const hook::PreInput call{"Edit", R"({"file_path":"/w/a"})", "s"};
  // Appending the receipt persists the state, replacing the oversized file with degraded at seq 2.
  ASSERT_TRUE(AppendActionReceipt(*g, "degraded_deny", call, std::nullopt).ok());
  EXPECT_EQ(Member(StateEnv::Read(StateFile()), "state"), "\"degraded\"");
  EXPECT_EQ(Member(StateEnv::Read(StateFile()), "receipt_seq"), "2");
}

// Neither an unusable state file nor the journal gives the chain head: no
// receipt is appended (it could repeat a seq), and no gate is initialised.
TEST_F(StateTest, WithoutAnyChainHeadNothingIsAppended) {
  ConformanceGate w = GateIn("bootstrap");
  // Filler of exactly the tail window's length with no newline leaves no line starting within the
  // window, so the journal gives no head.
  ASSERT_TRUE(
      file::AppendFile(Journal(), std::string(kJournalTailWindow, 'x'), file::Flush::kNo).ok());
  const std::string journal = StateEnv::Read(Journal());
  const std::string noHead = "read " + Journal() + ": no line starts within the last 4194304 bytes";
  // An unusable state file leaves the journal as the only source of the head, and it has none.
  StateEnv::Write(StateFile(), "{}");
  CaptureStderr();
  std::unique_ptr<ConformanceGate> g = LoadConformanceGate();
  GetCapturedStderr();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->state.state, "degraded");
  // The loader keeps the journal's read error, so later writes can refuse with it.
  EXPECT_EQ(g->journalHeadError.message(), noHead);
  const hook::PreInput call{"Read", R"({"file_path":"/w/a"})", "s"};
  Status s = AppendActionReceipt(*g, "degraded_allowlist_use", call, std::nullopt);
  // The receipt is refused with the journal error wrapped, and the state file is not rewritten.
  EXPECT_EQ(s.message(), "conformance: journal head unknown: " + noHead);
  EXPECT_EQ(StateEnv::Read(StateFile()), "{}");

  ConformanceGate fresh(Dir());
  // Initialisation refuses for the same reason and appends nothing.
  EXPECT_EQ(fresh.Initialize().message(), "conformance: journal head unknown: " + noHead);
  EXPECT_TRUE(StateEnv::Read(Journal()) == journal);

  // A usable state file carries the head itself.
  w.state.state = "bootstrap";
  ASSERT_TRUE(w.PersistState(file::Flush::kNo).ok());
  g = LoadConformanceGate();
  // With that head the receipt is appended at seq 2, although the journal's tail still shows no
  // line.
  ASSERT_TRUE(AppendActionReceipt(*g, "bootstrap_deny", call, std::nullopt).ok());
  EXPECT_EQ(g->state.receiptSeq, 2u);
}

TEST_F(StateTest, ActiveGateIsProcessWide) {
  // No gate is active until one is set.
  EXPECT_EQ(ActiveConformanceGate(), nullptr);
  ConformanceGate g(Dir());
  SetActiveConformanceGate(&g);
  EXPECT_EQ(ActiveConformanceGate(), &g);
  // Cleared at the end so the process-wide pointer does not outlive the local gate.
  SetActiveConformanceGate(nullptr);
}

}  // namespace
}  // namespace quarn::conformance
