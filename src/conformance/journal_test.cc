#include "conformance/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "hook/summary.h"
#include "conformance/state.h"
#include "policy/adapter_version.h"
#include "tests/support/charter_testenv.h"
#include "tests/support/json_lines.h"
#include "tests/support/stub_gateway.h"

namespace quarn::conformance {
namespace {

using quarn::testing::Lines;
using quarn::testing::Member;

using quarn::testing::Answer;
using quarn::testing::Received;
using quarn::testing::StateEnv;
using quarn::testing::StubGateway;

// The chain hash of a journal line recomputed from its bytes alone: the
// value of the final "hash" member blanked, then SHA-256.
std::string Rehash(const std::string& line) {
  size_t at = line.rfind("\"hash\":\"");
  if (at == std::string::npos) return "<no hash>";
  std::string blank = line.substr(0, at) + "\"hash\":\"\"}";
  return crypto::Sha256Hex(blank);
}

std::string StoredHash(const std::string& line) {
  size_t at = line.rfind("\"hash\":\"");
  return line.substr(at + 8, line.size() - at - 8 - 2);
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    umask(022);
    env_.Set("QUARN_AGENT_ID", "agent-7");
    gate_.state.version = "conformance-state-v1";
    gate_.state.state = "registered";
    gate_.state.lastReceiptHash = "genesis";
  }
  std::string Dir() const { return env_.home() + "/.config/quarn/conformance"; }
  std::string Journal() const { return Dir() + "/receipts.jsonl"; }
  std::string CursorFile() const { return Dir() + "/report_cursor"; }
  void UseGateway() {
    env_.Set("QUARN_API_KEY", "key-1");
    env_.Set("QUARN_GATEWAY_URL", gw_.Url());
  }
  std::vector<Received> Posts() const { return gw_.Requests("POST", "/v1/learning/receipts"); }
  Result<ConformanceReceipt> Append(const std::string& kind, const std::string& summary = "") {
    ConformanceReceipt r;
    r.kind = kind;
    r.summary = summary;
    return AppendReceipt(gate_, r);
  }
  // One reconciliation with a turn of its own.
  ReconcileResult Reconcile(const std::string& key, WallTime deadline = WallTime::max()) {
    ReconcileTurn turn(gate_);
    return ReconcileConformanceReceipts(gate_, turn, gw_.Url(), key, deadline);
  }

  StateEnv env_;
  StubGateway gw_;
  ConformanceGate gate_{env_.home() + "/.config/quarn/conformance"};
};

TEST_F(JournalTest, ChainOverSeveralAppendsVerifiesFromTheBytes) {
  hook::PreInput call{"Bash", R"({"command":"ls <a> & b"})", "sess-1"};
  ASSERT_TRUE(Append("degraded_deny", "cat <x> && echo \xE2\x80\xA8").ok());
  ASSERT_TRUE(AppendActionReceipt(gate_, "bootstrap_allow", call,
                                  policy::RecoverySafeMatch{"boot-1", "bootstrap", "v9"})
                  .ok());
  ASSERT_TRUE(AppendActionReceipt(gate_, "bootstrap_deny", call, std::nullopt).ok());
  env_.clock().Advance(std::chrono::seconds(90));
  ConformanceReceipt t;
  t.kind = "transition";
  t.from = "registered";
  t.to = "degraded";
  t.assertions = {{"quarn_unreachable", true}};
  ASSERT_TRUE(AppendReceipt(gate_, t).ok());

  std::vector<std::string> j = Lines(StateEnv::Read(Journal()));
  ASSERT_EQ(j.size(), 4u);
  std::string prev = "genesis";
  for (size_t i = 0; i < j.size(); ++i) {
    SCOPED_TRACE(j[i]);
    EXPECT_EQ(Rehash(j[i]), StoredHash(j[i]));
    EXPECT_EQ(Member(j[i], "prev_hash"), json::Quote(prev));
    EXPECT_EQ(Member(j[i], "seq"), std::to_string(i + 1));
    EXPECT_EQ(Member(j[i], "version"), "\"conformance-receipt-v1\"");
    EXPECT_EQ(Member(j[i], "state"), "\"registered\"");
    prev = StoredHash(j[i]);
    // Our own verification agrees.
    Result<ConformanceReceipt> r = DecodeConformanceReceipt(j[i]);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(EncodeConformanceReceipt(*r), j[i]);
    EXPECT_EQ(ConformanceReceiptHash(*r), r->hash);
  }
  EXPECT_EQ(gate_.state.receiptSeq, 4u);
  EXPECT_EQ(gate_.state.lastReceiptHash, prev);
  // Action receipts persisted the state; the last append did not.
  EXPECT_TRUE(text::Contains(StateEnv::Read(Dir() + "/state.json"), "\"receipt_seq\":3,"));

  // HTML characters, U+2028 and invalid bytes are escaped in the hashed bytes.
  EXPECT_TRUE(text::Contains(j[0], R"("summary":"cat \u003cx\u003e \u0026\u0026 echo \u2028")"))
      << j[0];
  EXPECT_EQ(j[1], R"({"version":"conformance-receipt-v1","seq":2,"kind":"bootstrap_allow",)"
                  R"("occurred_at":"2026-03-01T12:00:00Z","state":"registered","tool":"Bash",)"
                  R"("allowlist_entry_id":"boot-1","allowlist_version":"v9","input_hash":")" +
                      hook::HashInput(call.toolInput) + R"(","summary":)" +
                      json::Quote(hook::Summarize("Bash", call.toolInput)) +
                      R"(,"agent_id":"agent-7","session_id":"sess-1","prev_hash":")" +
                      StoredHash(j[0]) + R"(","hash":")" + StoredHash(j[1]) + R"("})");
  EXPECT_EQ(Member(j[2], "allowlist_entry_id"), "<absent>");
  EXPECT_EQ(Member(j[3], "occurred_at"), "\"2026-03-01T12:01:30Z\"");
}

// Each byte that is not UTF-8 becomes U+FFFD before hashing, wherever it
// comes from, so that parsing a line and serialising it again gives the line.
TEST_F(JournalTest, InvalidUTF8IsMadeValidBeforeHashing) {
  const std::string bad = "a\xff\xe2\x82" "b";
  const std::string valid = "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b";
  ConformanceReceipt r;
  r.kind = "degraded_deny";
  r.summary = bad;
  r.agentID = bad;
  r.sessionID = bad;
  r.assertions[bad] = true;
  ASSERT_TRUE(AppendReceipt(gate_, r).ok());
  std::string line = Lines(StateEnv::Read(Journal()))[0];
  for (const char* member : {"summary", "agent_id", "session_id"}) {
    EXPECT_EQ(Member(line, member), "\"" + valid + "\"") << member;
  }
  EXPECT_TRUE(text::Contains(line, "\"assertions\":{\"" + valid + "\":true}")) << line;
  EXPECT_EQ(Rehash(line), StoredHash(line));
  Result<ConformanceReceipt> parsed = DecodeConformanceReceipt(line);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(EncodeConformanceReceipt(*parsed), line);
  EXPECT_EQ(ConformanceReceiptHash(*parsed), StoredHash(line));
}

TEST_F(JournalTest, TamperedLineNoLongerVerifies) {
  ASSERT_TRUE(Append("degraded_deny", "rm -rf build").ok());
  std::string line = Lines(StateEnv::Read(Journal()))[0];
  std::string tampered = text::ReplaceAll(line, "rm -rf build", "rm -rf buile");
  Result<ConformanceReceipt> r = DecodeConformanceReceipt(tampered);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(ConformanceReceiptHash(*r), r->hash);
  EXPECT_NE(Rehash(tampered), StoredHash(tampered));
}

TEST_F(JournalTest, AssertionsOrderAndOmission) {
  ConformanceReceipt r;
  r.version = "conformance-receipt-v1";
  r.seq = 7;
  r.kind = "transition";
  EXPECT_EQ(EncodeConformanceReceipt(r),
            R"({"version":"conformance-receipt-v1","seq":7,"kind":"transition",)"
            R"("occurred_at":"","state":"","prev_hash":"","hash":""})");
  r.assertions = {{"posture_verified", false}, {"gateway_reachable", true}, {"Zed", true}};
  r.posture = "enforce";
  r.reason = "r";
  r.to = "b";
  r.from = "a";
  EXPECT_EQ(EncodeConformanceReceipt(r),
            R"({"version":"conformance-receipt-v1","seq":7,"kind":"transition",)"
            R"("occurred_at":"","state":"","from":"a","to":"b","reason":"r","posture":"enforce",)"
            R"("assertions":{"Zed":true,"gateway_reachable":true,"posture_verified":false},)"
            R"("prev_hash":"","hash":""})");

  // Decoding: null resets, duplicates merge, wrong element types fail.
  Result<ConformanceReceipt> d = DecodeConformanceReceipt(
      R"({"assertions":{"a":true},"assertions":{"b":true,"a":null},"seq":3})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->assertions, (std::map<std::string, bool>{{"a", false}, {"b", true}}));
  d = DecodeConformanceReceipt(R"({"assertions":{"a":true},"assertions":null})");
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->assertions.empty());
  EXPECT_FALSE(DecodeConformanceReceipt(R"({"assertions":{"a":1}})").ok());
  EXPECT_FALSE(DecodeConformanceReceipt(R"({"assertions":[]})").ok());
  EXPECT_FALSE(DecodeConformanceReceipt(R"({"seq":-1})").ok());
}

TEST_F(JournalTest, AppendFailureLeavesTheHeadAlone) {
  ASSERT_TRUE(Append("bootstrap_deny").ok());
  std::string head = gate_.state.lastReceiptHash;
  ASSERT_EQ(unlink(Journal().c_str()), 0);
  ASSERT_EQ(mkdir(Journal().c_str(), 0700), 0);
  Result<ConformanceReceipt> r = Append("bootstrap_deny");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(text::HasPrefix(r.error().message(), "open ")) << r.error().message();
  EXPECT_EQ(gate_.state.receiptSeq, 1u);
  EXPECT_EQ(gate_.state.lastReceiptHash, head);
}

TEST_F(JournalTest, CallerSetTimeAndStateAreKept) {
  ConformanceReceipt r;
  r.kind = "transition";
  r.occurredAt = "2020-01-01T00:00:00Z";
  r.state = "bootstrap";
  gate_.state.lastReceiptHash = "";  // an empty head chains from the genesis
  Result<ConformanceReceipt> a = AppendReceipt(gate_, r);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->occurredAt, "2020-01-01T00:00:00Z");
  EXPECT_EQ(a->state, "bootstrap");
  EXPECT_EQ(a->prevHash, "genesis");
  EXPECT_EQ(a->seq, 1u);
}

TEST_F(JournalTest, ChainHeadReadBack) {
  EXPECT_EQ(*ReadChainHead(gate_), std::make_pair(std::string("genesis"), uint64_t{0}));
  ASSERT_TRUE(Append("a").ok());
  ASSERT_TRUE(Append("b").ok());
  std::string h2 = gate_.state.lastReceiptHash;
  std::string data = StateEnv::Read(Journal());
  // Not JSON, no hash, and a final line without a newline after CRLF ends.
  std::string extra = "garbage\n{\"seq\":9}\r\n{\"seq\":1,\"hash\":\"low\"}\r";
  StateEnv::Write(Journal(), data + extra);
  EXPECT_EQ(*ReadChainHead(gate_), std::make_pair(std::string("low"), uint64_t{1}));
  StateEnv::Write(Journal(), data + "{\"seq\":3,\"hash\":\"cut");
  EXPECT_EQ(*ReadChainHead(gate_), std::make_pair(h2, uint64_t{2}));

  // A line over 1 MiB is skipped like any line that does not parse.
  std::string big(kJournalMaxLine, 'x');
  StateEnv::Write(Journal(), data + "{\"seq\":5,\"hash\":\"after\"}\n" + big);
  EXPECT_EQ(*ReadChainHead(gate_), std::make_pair(std::string("after"), uint64_t{5}));
  // One byte less fits with its newline.
  std::string fits = "{\"seq\":6,\"hash\":\"big\",\"pad\":\"";
  fits += std::string(kJournalMaxLine - 1 - fits.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size() + 1, kJournalMaxLine);
  StateEnv::Write(Journal(), data + fits + "\n");
  EXPECT_EQ(*ReadChainHead(gate_), std::make_pair(std::string("big"), uint64_t{6}));
}

// Free text of any length from the call or the environment is cut, before
// hashing and at a character boundary, so that the receipt fits a journal
// line even when every byte must be escaped; reconciliation then posts it.
TEST_F(JournalTest, FreeTextIsCutSoThatEveryReceiptFitsALine) {
  gate_.state.state = "degraded";
  ConformanceReceipt r;
  r.kind = "degraded_deny";
  r.tool = std::string(5000, '"');
  r.reason = std::string(5000, '<');
  r.summary = "Write: " + std::string(1100000, 'a');
  r.agentID = std::string(5000, '\x01');
  std::string euros;
  for (int i = 0; i < 2000; ++i) euros += "\xE2\x82\xAC";  // €, three bytes
  r.sessionID = euros;
  Result<ConformanceReceipt> a = AppendReceipt(gate_, r);
  ASSERT_TRUE(a.ok()) << a.error().message();
  for (const std::string* field : {&a->tool, &a->reason, &a->summary, &a->agentID, &a->sessionID}) {
    EXPECT_LE(field->size(), kReceiptFieldMaxBytes);
    EXPECT_TRUE(text::HasSuffix(*field, " [truncated]"));
    EXPECT_TRUE(text::ValidUTF8(*field));
  }
  EXPECT_EQ(a->summary, "Write: " + std::string(kReceiptFieldMaxBytes - 19, 'a') + " [truncated]");
  EXPECT_EQ(a->sessionID, euros.substr(0, 4083) + " [truncated]");  // 4084 would cut a €

  const std::string line = Lines(StateEnv::Read(Journal()))[0];
  EXPECT_LT(line.size() + 1, kJournalMaxLine);
  EXPECT_EQ(Rehash(line), StoredHash(line));
  EXPECT_EQ(StoredHash(line), a->hash);
  gw_.On("POST", "/v1/learning/receipts", Answer{200, ""});
  ReconcileResult rec = Reconcile("k");
  EXPECT_EQ(rec.reported, 1);
  EXPECT_EQ(rec.skipped, 0);
}

// The journal's tail: its head, and the last transition above a seq, read
// backwards no further than the tail window from the end.
TEST_F(JournalTest, TailNamesTheHeadAndTheLastTransitionAbove) {
  Result<JournalTail> none = ReadJournalTail(gate_, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->seq, 0u);
  EXPECT_EQ(none->hash, "genesis");

  auto transition = [&](const std::string& to) {
    ConformanceReceipt r;
    r.kind = "transition";
    r.to = to;
    return AppendReceipt(gate_, r);
  };
  ASSERT_TRUE(transition("bootstrap").ok());   // 1
  ASSERT_TRUE(Append("degraded_deny").ok());   // 2
  ASSERT_TRUE(transition("registered").ok());  // 3
  ASSERT_TRUE(Append("governed_deny").ok());   // 4
  const struct {
    uint64_t above;
    uint64_t transitionSeq;  // 0: none
  } cases[] = {{4, 0}, {3, 0}, {2, 3}, {0, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.above);
    Result<JournalTail> t = ReadJournalTail(gate_, c.above);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->seq, 4u);
    EXPECT_EQ(t->hash, gate_.state.lastReceiptHash);
    EXPECT_TRUE(t->complete);
    EXPECT_EQ(t->transition ? t->transition->seq : 0, c.transitionSeq);
    EXPECT_EQ(t->transition ? t->transition->to : "registered", "registered");
  }

  // Damage longer than the window before the last receipt: the head is
  // found, but what lies before the damage is not known.
  ASSERT_TRUE(
      file::AppendFile(Journal(), std::string(kJournalTailWindow, 'x') + "\n", file::Flush::kNo)
          .ok());
  ASSERT_TRUE(Append("governed_deny").ok());  // 5
  Result<JournalTail> t = ReadJournalTail(gate_, 2);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->seq, 5u);
  EXPECT_FALSE(t->complete);
  EXPECT_FALSE(t->transition.has_value());
  EXPECT_TRUE(ReadJournalTail(gate_, 5)->complete);

  // Damage at the very end: no head at all.
  ASSERT_TRUE(
      file::AppendFile(Journal(), std::string(kJournalTailWindow, 'x'), file::Flush::kNo).ok());
  Result<JournalTail> lost = ReadJournalTail(gate_, 0);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().message(),
            "read " + Journal() + ": no line starts within the last 4194304 bytes");
  EXPECT_FALSE(ReadChainHead(gate_).ok());
}

TEST_F(JournalTest, ReportCursorReadsTrimmedAndOnlyMovesForward) {
  EXPECT_EQ(ReadReportCursor(gate_), 0u);  // no file
  ASSERT_TRUE(file::MkdirAll(Dir()).ok());
  const std::pair<const char*, uint64_t> reads[] = {
      {" 12 \n", 12}, {"x", 0}, {"", 0}, {"-1", 0}, {"1e3", 0}, {"99999999999999999999", 0}};
  for (const auto& [content, want] : reads) {
    StateEnv::Write(CursorFile(), content);
    EXPECT_EQ(ReadReportCursor(gate_), want) << content;
  }

  StateEnv::Write(CursorFile(), " 12 \n");
  EXPECT_TRUE(WriteReportCursor(gate_, 12).ok());
  EXPECT_TRUE(WriteReportCursor(gate_, 11).ok());
  EXPECT_EQ(StateEnv::Read(CursorFile()), " 12 \n");
  EXPECT_TRUE(WriteReportCursor(gate_, 13).ok());
  EXPECT_EQ(StateEnv::Read(CursorFile()), "13");
  struct stat st;
  ASSERT_EQ(stat(CursorFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(JournalTest, AppendReportsAtOnceOutsideDegraded) {
  UseGateway();
  gw_.On("POST", "/v1/learning/receipts", Answer{202, "not json"});
  hook::PreInput call{"Read", R"({"file_path":"/a"})", "s-9"};
  ASSERT_TRUE(AppendActionReceipt(gate_, "bootstrap_deny", call, std::nullopt).ok());
  std::vector<Received> sent = Posts();
  ASSERT_EQ(sent.size(), 1u);
  const Received& q = sent[0];
  std::string line = Lines(StateEnv::Read(Journal()))[0];
  std::string hash = StoredHash(line);
  EXPECT_EQ(q.body, R"({"adapter":")" + policy::CapturedByString() +
                        R"(","conformance_receipt":)" + line +
                        R"(,"count":1,"occurred_at":"2026-03-01T12:00:00Z","outcome":)"
                        R"("receipt_only","receipt_id":"conformance_1_)" +
                        hash.substr(0, 8) + R"(","source":"quarn_hook_conformance"})");
  EXPECT_EQ(q.Header("X-Quarn-Api-Key"), "key-1");
  EXPECT_EQ(q.Header("Content-Type"), "application/json");
  EXPECT_EQ(q.Header("X-Quarn-Session-Id"), "s-9");
  EXPECT_EQ(q.Header("X-Quarn-Agent-Id"), "agent-7");
  EXPECT_EQ(StateEnv::Read(CursorFile()), "1");

  // A receipt without a session carries no session header; a refused one
  // leaves the cursor.
  gw_.On("POST", "/v1/learning/receipts", Answer{409, ""});
  ASSERT_TRUE(Append("bootstrap_deny").ok());
  ASSERT_EQ(Posts().size(), 2u);
  EXPECT_FALSE(Posts()[1].HasHeader("X-Quarn-Session-Id"));
  EXPECT_EQ(StateEnv::Read(CursorFile()), "1");

  // Nothing is posted while degraded or in break_glass.
  for (const char* state : {"degraded", "break_glass"}) {
    gate_.state.state = state;
    ASSERT_TRUE(Append("degraded_deny").ok());
  }
  EXPECT_EQ(Posts().size(), 2u);

  // Nor without a key.
  gate_.state.state = "enforcing";
  env_.Unset("QUARN_API_KEY");
  ASSERT_TRUE(Append("degraded_deny").ok());
  EXPECT_EQ(Posts().size(), 2u);
}

TEST_F(JournalTest, ReceiptIDUsesShortHash) {
  ConformanceReceipt r;
  r.seq = 42;
  r.hash = "0123456789abcdef";
  EXPECT_EQ(ConformanceReceiptID(r), "conformance_42_01234567");
  r.hash = "genesi";
  EXPECT_EQ(ConformanceReceiptID(r), "conformance_42_genesi");
  EXPECT_EQ(ShortHash(""), "");
}

TEST_F(JournalTest, ReconcilePostsAboveTheCursorInOrder) {
  gate_.state.state = "degraded";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Append("degraded_deny").ok());
  StateEnv::Write(CursorFile(), "3");
  std::vector<std::string> j = Lines(StateEnv::Read(Journal()));

  // Seq 4 refused: nothing counted, the cursor stays.
  gw_.On("POST", "/v1/learning/receipts", std::vector<Answer>{{500, ""}, {200, ""}});
  ReconcileResult r = Reconcile("k");
  EXPECT_EQ(r.reported, 0);
  EXPECT_EQ(r.error.message(), "gateway rejected receipt seq 4; 0 reconciled");
  EXPECT_EQ(StateEnv::Read(CursorFile()), "3");
  ASSERT_EQ(Posts().size(), 1u);

  gw_.ClearRequests();
  r = Reconcile("");
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.reported, 2);
  ASSERT_EQ(Posts().size(), 2u);
  EXPECT_TRUE(text::Contains(Posts()[0].body, "\"conformance_receipt\":" + j[3] + ","));
  EXPECT_TRUE(text::Contains(Posts()[1].body, "\"receipt_id\":\"conformance_5_" +
                                                  StoredHash(j[4]).substr(0, 8) + "\""));
  EXPECT_TRUE(Posts()[0].HasHeader("X-Quarn-Api-Key"));
  EXPECT_EQ(Posts()[0].Header("X-Quarn-Api-Key"), "");
  EXPECT_EQ(StateEnv::Read(CursorFile()), "5");

  // Everything reported: nothing more to post.
  gw_.ClearRequests();
  r = Reconcile("k");
  EXPECT_EQ(r.reported, 0);
  EXPECT_TRUE(r.error.ok());
  EXPECT_TRUE(Posts().empty());
}

TEST_F(JournalTest, ReconcileMissingJournalAndOversizedLine) {
  ASSERT_EQ(mkdir((env_.home() + "/.config").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((env_.home() + "/.config/quarn").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(Dir().c_str(), 0700), 0);
  ReconcileResult r = Reconcile("k");
  EXPECT_EQ(r.reported, 0);
  EXPECT_TRUE(r.error.ok());

  // A journal that cannot be read is an error.
  ASSERT_EQ(mkdir(Journal().c_str(), 0700), 0);
  r = Reconcile("k");
  EXPECT_FALSE(r.error.ok());
  ASSERT_EQ(rmdir(Journal().c_str()), 0);

  // Lines that do not parse, however long, are skipped and reading goes on.
  gate_.state.state = "degraded";
  ASSERT_TRUE(Append("degraded_deny").ok());
  ASSERT_TRUE(Append("degraded_deny").ok());
  ASSERT_TRUE(file::AppendFile(Journal(), "not json\n" + std::string(kJournalMaxLine, 'x') + "\n",
                               file::Flush::kNo)
                  .ok());
  ASSERT_TRUE(Append("degraded_deny").ok());
  gw_.On("POST", "/v1/learning/receipts", Answer{200, ""});
  r = Reconcile("k");
  EXPECT_EQ(r.reported, 3);
  EXPECT_EQ(r.skipped, 2);
  EXPECT_EQ(SkippedLinesNote(r), "2 damaged journal line(s) skipped");
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(Posts().size(), 3u);
  EXPECT_EQ(StateEnv::Read(CursorFile()), "3");
}

// The cursor ends a run of reported receipts: one accepted at once does not
// move it over an earlier one that was never reported (appended while
// degraded, or refused), and reconciliation posts those too.
TEST_F(JournalTest, ReceiptsNeverReportedAreReconciledLater) {
  UseGateway();
  gw_.On("POST", "/v1/learning/receipts", Answer{200, ""});
  gate_.state.state = "degraded";
  ASSERT_TRUE(Append("transition").ok());  // 1: not reported in degraded
  gate_.state.state = "registered";
  ASSERT_TRUE(Append("bootstrap_deny").ok());  // 2: accepted at once
  EXPECT_EQ(Posts().size(), 1u);
  EXPECT_FALSE(StateEnv::Exists(CursorFile()));
  gw_.On("POST", "/v1/learning/receipts", Answer{503, ""});
  ASSERT_TRUE(Append("bootstrap_deny").ok());  // 3: refused
  gw_.On("POST", "/v1/learning/receipts", Answer{200, ""});
  ASSERT_TRUE(Append("bootstrap_deny").ok());  // 4: accepted
  EXPECT_FALSE(StateEnv::Exists(CursorFile()));

  gw_.ClearRequests();
  ReconcileResult r = Reconcile("key-1");
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(r.reported, 4);
  ASSERT_EQ(Posts().size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(text::Contains(Posts()[i].body, "conformance_" + std::to_string(i + 1) + "_"));
  }
  EXPECT_EQ(StateEnv::Read(CursorFile()), "4");
  // From then on a receipt accepted at once moves the cursor.
  ASSERT_TRUE(Append("bootstrap_deny").ok());
  EXPECT_EQ(StateEnv::Read(CursorFile()), "5");
}

// A healthy call reports the backlog reading the journal from its end: what
// it posts, in order, is what a reconciliation reading the whole journal
// posts, wherever the cursor stands (close to the head, or further back than
// the end's window reaches), and with a damaged line among the receipts.
TEST_F(JournalTest, BacklogReportPostsWhatReconcilingPosts) {
  UseGateway();
  gw_.On("POST", "/v1/learning/receipts", Answer{200, ""});
  gate_.state.state = "degraded";  // nothing reported at once
  // Lines of about 20 KiB: the last 4 MiB hold some 200 of them.
  const std::string big(kReceiptFieldMaxBytes, 'x');
  auto appendBig = [&] {
    ConformanceReceipt r;
    r.kind = "degraded_deny";
    r.tool = r.reason = r.summary = r.agentID = r.sessionID = big;
    ASSERT_TRUE(AppendReceipt(gate_, r).ok());
  };
  for (int i = 0; i < 240; ++i) appendBig();
  ASSERT_GT(StateEnv::Read(Journal()).size(), kJournalTailWindow);
  gate_.state.state = "registered";
  auto postedSeqs = [&] {
    std::vector<uint64_t> seqs;
    for (const Received& q : Posts()) {
      const size_t at = q.body.find("\"seq\":");
      seqs.push_back(std::strtoull(q.body.c_str() + at + 6, nullptr, 10));
    }
    return seqs;
  };
  for (const bool damaged : {false, true}) {
    if (damaged) {
      ASSERT_TRUE(file::AppendFile(Journal(), "torn {\n", file::Flush::kNo).ok());
      appendBig();
      appendBig();
    }
    const uint64_t head = gate_.state.receiptSeq;
    for (const uint64_t cursor : {uint64_t{0}, uint64_t{10}, head - 200, head - 3, head - 1}) {
      SCOPED_TRACE(std::to_string(cursor) + (damaged ? " damaged" : ""));
      StateEnv::Write(CursorFile(), std::to_string(cursor));
      gw_.ClearRequests();
      ASSERT_EQ(Reconcile("key-1").reported, static_cast<int>(head - cursor));
      const std::vector<uint64_t> whole = postedSeqs();

      StateEnv::Write(CursorFile(), std::to_string(cursor));
      gw_.ClearRequests();
      ReportBacklog(gate_, WallTime::max());
      EXPECT_EQ(postedSeqs(), whole);
      EXPECT_EQ(StateEnv::Read(CursorFile()), std::to_string(head));
    }
  }
}

// A journal that lost its tail while the cursor kept its place: the receipts
// that take those seqs again are new, and are reported.
TEST_F(JournalTest, CursorPastTheJournalIsTakenBackToItsHead) {
  UseGateway();
  gate_.state.state = "degraded";  // nothing reported at once
  ASSERT_TRUE(Append("transition").ok());
  ASSERT_TRUE(Append("degraded_deny").ok());
  StateEnv::Write(CursorFile(), "7");
  ASSERT_TRUE(Append("degraded_deny").ok());  // seq 3
  EXPECT_EQ(StateEnv::Read(CursorFile()), "2");
  gw_.On("POST", "/v1/learning/receipts", Answer{200, ""});
  ReconcileResult r = Reconcile("key-1");
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(r.reported, 1);
  ASSERT_EQ(Posts().size(), 1u);
  EXPECT_TRUE(text::Contains(Posts()[0].body, "conformance_3_"));
  EXPECT_EQ(StateEnv::Read(CursorFile()), "3");
}

// One reconciler at a time: while a turn is held, another finds it busy and
// posts nothing; once it is let go, the next one goes on from the cursor.
TEST_F(JournalTest, OneReconcilerAtATime) {
  gate_.state.state = "degraded";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Append("degraded_deny").ok());
  gw_.On("POST", "/v1/learning/receipts", Answer{200, ""});
  {
    ReconcileTurn first(gate_);
    ASSERT_TRUE(first.held()) << first.status().message();
    ReconcileTurn second(gate_);
    EXPECT_TRUE(second.busy());
    EXPECT_EQ(second.status().message(), "another process is reconciling");
    ReconcileResult r = ReconcileConformanceReceipts(gate_, second, gw_.Url(), "k");
    EXPECT_EQ(r.error.message(), "another process is reconciling");
    EXPECT_TRUE(Posts().empty());
    r = ReconcileConformanceReceipts(gate_, first, gw_.Url(), "k");
    EXPECT_EQ(r.reported, 3);
  }
  ReconcileResult r = Reconcile("k");
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(r.reported, 0);
  EXPECT_EQ(Posts().size(), 3u);
}

// A deadline ends reconciliation unfinished, not failed: no post starts at or
// after it, and a post it cuts short (its time-out is what is left) does not
// count as a refusal. The cursor keeps what was accepted.
TEST_F(JournalTest, ReconcileStopsAtTheDeadline) {
  gate_.state.state = "degraded";
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Append("degraded_deny").ok());
  const WallTime start = env_.clock().Now();
  const WallTime deadline = start + std::chrono::seconds(2);
  // Each accepted post takes 500 ms of the injected clock.
  gw_.OnPrefix("POST", "/v1/learning/receipts", [&](const testing::Received&) {
    env_.clock().Advance(std::chrono::milliseconds(500));
    return Answer{200, ""};
  });
  ReconcileResult r = Reconcile("k", deadline);
  EXPECT_TRUE(r.unfinished);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.reported, 4);
  EXPECT_EQ(StateEnv::Read(CursorFile()), "4");

  // A post still out when the deadline passes: given only the time left, it
  // is cut short, and the receipt waits for the next reconciliation.
  env_.clock().Set(start);
  gw_.OnPrefix("POST", "/v1/learning/receipts", [&](const testing::Received&) {
    env_.clock().Advance(std::chrono::seconds(3));
    return Answer{200, "", "application/json", std::chrono::milliseconds(3000)};
  });
  const auto before = std::chrono::steady_clock::now();
  r = Reconcile("k", start + std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2500));
  EXPECT_TRUE(r.unfinished);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.reported, 0);
  EXPECT_EQ(StateEnv::Read(CursorFile()), "4");

  // Past the deadline nothing is posted at all.
  gw_.ClearRequests();
  r = Reconcile("k", start);
  EXPECT_TRUE(r.unfinished);
  EXPECT_TRUE(Posts().empty());

  // Nor are damaged lines read on past it: the first ends the reading.
  StateEnv::Write(Journal(), "damaged\nmore damage\n");
  r = Reconcile("k", start);
  EXPECT_TRUE(r.unfinished);
  EXPECT_EQ(r.skipped, 1);
}

TEST_F(JournalTest, UnreachableGatewayIsNotAccepted) {
  ConformanceReceipt r;
  r.seq = 1;
  EXPECT_FALSE(PostConformanceReceipt("http://127.0.0.1:1", "k", r));
  EXPECT_FALSE(PostConformanceReceipt("::not a url", "k", r));
  gw_.On("POST", "/v1/learning/receipts", Answer{299, ""});
  EXPECT_TRUE(PostConformanceReceipt(gw_.Url(), "k", r));
  gw_.On("POST", "/v1/learning/receipts", Answer{300, ""});
  EXPECT_FALSE(PostConformanceReceipt(gw_.Url(), "k", r));
}

}  // namespace
}  // namespace quarn::conformance
