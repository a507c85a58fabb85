#include "conformance/journal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/env.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/output.h"
#include "base/text.h"
#include "hook/gateway.h"
#include "hook/identity.h"
#include "hook/summary.h"
#include "learning/learning_receipt.h"
#include "policy/adapter_version.h"
#include "policy/gateway_request.h"

namespace quarn::conformance {

namespace {

void OptionalString(json::Writer& w, std::string_view name, const std::string& value) {
  if (!value.empty()) w.Key(name).String(value);
}

// Whether the gateway answered with a status.
bool Answered(const http::Response& resp) {
  return resp.failure == http::Failure::kNone || resp.failure == http::Failure::kReadBody;
}

Status BindAssertions(const json::Value& obj, std::map<std::string, bool>* out) {
  // Later objects are decoded on top of earlier ones; null resets the map.
  for (const json::Value* v : obj.FindAll("assertions")) {
    if (v->IsNull()) {
      out->clear();
      continue;
    }
    if (!v->IsObject()) {
      return json::UnmarshalTypeError(json::TypeName(v->type), "map[string]bool",
                                      "conformanceReceipt.assertions");
    }
    for (const auto& [name, value] : v->members) {
      if (value.IsNull()) {
        (*out)[name] = false;  // a null element stores the zero value
        continue;
      }
      if (value.type != json::Type::kBool) {
        return json::UnmarshalTypeError(json::TypeName(value.type), "bool",
                                        "conformanceReceipt.assertions");
      }
      (*out)[name] = value.boolean;
    }
  }
  return Status::OK();
}

// Each byte that is not part of valid UTF-8 becomes U+FFFD before the receipt
// is hashed, so that a line parsed and serialised again gives the same bytes.
void MakeValidUTF8(std::string* s) {
  if (!text::ValidUTF8(*s)) *s = text::ToValidUTF8(*s);
}

void MakeValidUTF8(ConformanceReceipt* r) {
  for (std::string* s :
       {&r->version, &r->kind, &r->occurredAt, &r->state, &r->from, &r->to, &r->reason, &r->posture,
        &r->tool, &r->allowlistEntryID, &r->allowlistVersion, &r->inputHash, &r->summary,
        &r->agentID, &r->sessionID, &r->prevHash}) {
    MakeValidUTF8(s);
  }
  std::map<std::string, bool> assertions;
  for (const auto& [name, value] : r->assertions) {
    std::string valid = name;
    MakeValidUTF8(&valid);
    assertions[valid] = value;
  }
  r->assertions = std::move(assertions);
}

// Cuts free text from outside (the call, the environment, the state file) to
// kReceiptFieldMaxBytes at a character boundary, marked; `s` is valid UTF-8.
void CapFreeText(std::string* s) {
  if (s->size() <= kReceiptFieldMaxBytes) return;
  constexpr std::string_view kMarker = kReceiptCutMarker;
  size_t cut = kReceiptFieldMaxBytes - kMarker.size();
  while (cut > 0 && (static_cast<unsigned char>((*s)[cut]) & 0xC0) == 0x80) --cut;
  s->resize(cut);
  *s += kMarker;
}

void CapFreeText(ConformanceReceipt* r) {
  for (std::string* s : {&r->tool, &r->reason, &r->summary, &r->agentID, &r->sessionID}) {
    CapFreeText(s);
  }
}

// A receipt reported at once moves the cursor only when every receipt before
// it has been reported, so that reconciliation still finds those that were not.
void AdvanceReportCursor(ConformanceGate& g, uint64_t seq) {
  GateSection section(g);
  if (section.ok() && ReadReportCursor(g) + 1 == seq) (void)WriteReportCursor(g, seq);
}

// A cursor past the journal's head counts receipts the journal no longer
// holds (its tail lost in a power cut while the cursor's rename survived, or
// an edited file): it is taken back to the head before the next receipt is
// written, so that the receipts that take those seqs again are reported too.
Status RewindReportCursorPastHead(const ConformanceGate& g) {
  if (ReadReportCursor(g) <= g.state.receiptSeq) return Status::OK();
  return file::WriteFileAtomic(g.Path(kReportCursorFileName), std::to_string(g.state.receiptSeq),
                               file::Flush::kNo);
}

// An append that failed may still have put the receipt in the journal: a
// flush or a close that failed after the write, or a write cut short between
// the receipt and its newline. Readers take a line that is there, and a
// reconciler may already have posted it, so it is in the chain, with a
// warning; cutting it off again could give its seq to another receipt. OK
// when the journal's head is `r`; the append's error when the journal holds
// no such line. The read right after a failed write may fail with it (a
// device that failed one request may fail the next): it is made once more, and
// only when that fails too is whether the journal holds `r` unknown; then
// nothing more is appended in this process. The lock is held throughout, so
// the head the second read finds is still this append's doing.
Status Landed(ConformanceGate& g, const ConformanceReceipt& r, const Status& failed) {
  Result<std::pair<std::string, uint64_t>> head = ReadChainHead(g);
  if (!head.ok()) head = ReadChainHead(g);
  if (!head.ok()) {
    g.journalHeadError =
        Error("whether the journal holds receipt " + std::to_string(r.seq) + " is unknown (" +
              failed.message() + "; " + head.error().message() + ")");
    return g.journalHeadError;
  }
  if (head->first != r.hash || head->second != r.seq) return failed;
  output::Err("[QUARN] conformance: receipt " + std::to_string(r.seq) +
              " is in the journal, but its write failed (" + failed.message() + ")\n");
  return Status::OK();
}

}  // namespace

std::string EncodeConformanceReceipt(const ConformanceReceipt& r) {
  json::Writer w(/*escapeHTML=*/true);
  w.BeginObject();
  w.Key("version").String(r.version);
  w.Key("seq").Uint(r.seq);
  w.Key("kind").String(r.kind);
  w.Key("occurred_at").String(r.occurredAt);
  w.Key("state").String(r.state);
  OptionalString(w, "from", r.from);
  OptionalString(w, "to", r.to);
  OptionalString(w, "reason", r.reason);
  OptionalString(w, "posture", r.posture);
  if (!r.assertions.empty()) {
    // std::map orders its keys by unsigned byte comparison.
    w.Key("assertions").BeginObject();
    for (const auto& [name, value] : r.assertions) w.Key(name).Bool(value);
    w.EndObject();
  }
  OptionalString(w, "tool", r.tool);
  OptionalString(w, "allowlist_entry_id", r.allowlistEntryID);
  OptionalString(w, "allowlist_version", r.allowlistVersion);
  OptionalString(w, "input_hash", r.inputHash);
  OptionalString(w, "summary", r.summary);
  OptionalString(w, "agent_id", r.agentID);
  OptionalString(w, "session_id", r.sessionID);
  w.Key("prev_hash").String(r.prevHash);
  w.Key("hash").String(r.hash);
  w.EndObject();
  return w.Take();
}

Result<ConformanceReceipt> DecodeConformanceReceipt(std::string_view line) {
  Result<json::Value> v = json::ParseWhole(line);
  if (!v.ok()) return v.error();
  ConformanceReceipt r;
  for (Status st : {json::BindCheckObject(*v, "main.conformanceReceipt"),
                    json::BindString(*v, "version", &r.version),
                    json::BindUint64(*v, "seq", &r.seq),
                    json::BindString(*v, "kind", &r.kind),
                    json::BindString(*v, "occurred_at", &r.occurredAt),
                    json::BindString(*v, "state", &r.state),
                    json::BindString(*v, "from", &r.from),
                    json::BindString(*v, "to", &r.to),
                    json::BindString(*v, "reason", &r.reason),
                    json::BindString(*v, "posture", &r.posture),
                    BindAssertions(*v, &r.assertions),
                    json::BindString(*v, "tool", &r.tool),
                    json::BindString(*v, "allowlist_entry_id", &r.allowlistEntryID),
                    json::BindString(*v, "allowlist_version", &r.allowlistVersion),
                    json::BindString(*v, "input_hash", &r.inputHash),
                    json::BindString(*v, "summary", &r.summary),
                    json::BindString(*v, "agent_id", &r.agentID),
                    json::BindString(*v, "session_id", &r.sessionID),
                    json::BindString(*v, "prev_hash", &r.prevHash),
                    json::BindString(*v, "hash", &r.hash)}) {
    if (!st.ok()) return st.error();
  }
  return r;
}

std::string ConformanceReceiptHash(const ConformanceReceipt& r) {
  ConformanceReceipt blank = r;
  blank.hash.clear();
  return crypto::Sha256Hex(EncodeConformanceReceipt(blank));
}

std::string ShortHash(std::string_view hash) { return std::string(hash.substr(0, 8)); }

std::string ConformanceReceiptID(const ConformanceReceipt& r) {
  return "conformance_" + std::to_string(r.seq) + "_" + ShortHash(r.hash);
}

std::string ConformanceReceiptUploadBody(const ConformanceReceipt& r) {
  learning::LearningReceiptUpload upload;
  upload.adapter = policy::CapturedByString();
  upload.count = 1;
  upload.occurred_at = r.occurredAt;
  upload.outcome = "receipt_only";
  upload.payloadMember = "conformance_receipt";
  upload.payloadJSON = EncodeConformanceReceipt(r);
  upload.receipt_id = ConformanceReceiptID(r);
  upload.source = "quarn_hook_conformance";
  return learning::EncodeLearningReceiptUpload(upload);
}

Result<ConformanceReceipt> AppendReceipt(ConformanceGate& g, ConformanceReceipt r) {
  GateSection section(g);
  if (!section.ok()) return section.status().error();
  if (!g.uninitialized.ok()) return g.uninitialized.error();
  // Without the head a receipt could repeat a seq the journal already holds.
  if (!g.journalHeadError.ok()) {
    return g.journalHeadError.error().Wrap("conformance: journal head unknown");
  }
  if (Status s = file::MkdirAll(g.dir); !s.ok()) return s.error();
  if (Status s = RewindReportCursorPastHead(g); !s.ok()) return s.error();
  r.version = kConformanceReceiptVersion;
  r.seq = g.state.receiptSeq + 1;
  if (r.occurredAt.empty()) r.occurredAt = timefmt::RFC3339(GetClock().Now());
  if (r.state.empty()) r.state = g.state.state;
  r.prevHash = g.state.lastReceiptHash.empty() ? kGenesisHash : g.state.lastReceiptHash;
  MakeValidUTF8(&r);
  CapFreeText(&r);
  r.hash = ConformanceReceiptHash(r);
  std::string encoded = EncodeConformanceReceipt(r);
  // Never a line our own reader would skip (state names are left uncut; only
  // a state file made to hold a giant one comes near).
  if (encoded.size() >= kJournalMaxLine) {
    return Error("conformance: receipt of " + std::to_string(encoded.size()) +
                 " bytes exceeds the journal's line limit");
  }

  // A line torn by an interrupted write stays a line of its own.
  const std::string journal = g.Path(kJournalFileName);
  std::string line;
  Result<bool> ends = lines::EndsWithNewline(journal);
  if (!ends.ok() && !file::IsNotExist(ends.error())) return ends.error();
  if (ends.ok() && !*ends) line += '\n';
  line += encoded;
  line += '\n';
  // A transition is what the state file is rebuilt from after a power loss.
  const file::Flush flush = r.kind == kKindTransition ? file::Flush::kYes : file::Flush::kNo;
  if (Status s = file::AppendFile(journal, line, flush); !s.ok()) {
    if (Status landed = Landed(g, r, s); !landed.ok()) return landed.error();
  }

  g.state.receiptSeq = r.seq;
  g.state.lastReceiptHash = r.hash;

  // A transition receipt is appended before the state moves, so this tests
  // the state being left. The report goes out once the lock is released.
  if (g.state.state != kStateDegraded && g.state.state != kStateBreakGlass && !g.deferReports) {
    g.AfterUnlock([&g, r] {
      if (ReportConformanceReceiptBestEffort(r)) AdvanceReportCursor(g, r.seq);
    });
  }
  return r;
}

ConformanceReceipt ActionReceipt(std::string_view kind, const hook::PreInput& req) {
  ConformanceReceipt r;
  r.kind = std::string(kind);
  r.tool = req.toolName;
  r.inputHash = hook::HashInput(req.toolInput);
  r.summary = hook::Summarize(req.toolName, req.toolInput);
  r.agentID = hook::AgentID();
  r.sessionID = req.sessionID;
  return r;
}

Status AppendActionReceipt(ConformanceGate& g, std::string_view kind, const hook::PreInput& req,
                           const std::optional<policy::RecoverySafeMatch>& match) {
  ConformanceReceipt r = ActionReceipt(kind, req);
  if (match) {
    r.allowlistEntryID = match->entryID;
    r.allowlistVersion = match->version;
  }
  GateSection section(g);
  if (Result<ConformanceReceipt> a = AppendReceipt(g, std::move(r)); !a.ok()) return a.error();
  g.PersistAfterAppend(file::Flush::kNo);
  return Status::OK();
}

Result<JournalTail> ReadJournalTail(const ConformanceGate& g, uint64_t seq) {
  JournalTail tail;
  bool headFound = false;
  tail.complete = false;
  Status s = lines::ForEachLineBackward(
      g.Path(kJournalFileName), kJournalMaxLine - 1, kJournalTailWindow,
      [&](const lines::Line& line) {
        if (line.tooLong) return true;
        Result<ConformanceReceipt> r = DecodeConformanceReceipt(line.text);
        if (!r.ok() || r->hash.empty()) return true;
        if (!headFound) {
          headFound = true;
          tail.hash = r->hash;
          tail.seq = r->seq;
          tail.occurredAt = r->occurredAt;
        }
        if (r->seq <= seq) {
          tail.complete = true;
          return false;
        }
        if (r->kind == kKindTransition) {
          tail.transition = std::move(*r);
          tail.complete = true;
          return false;
        }
        return true;
      });
  if (s.ok()) {
    tail.complete = true;  // stopped above, or the start of the journal reached
    return tail;
  }
  if (file::IsNotExist(s.error())) return JournalTail{};
  // Past the window: the head still counts when it was found.
  if (!headFound) return s.error();
  return tail;
}

Result<std::pair<std::string, uint64_t>> ReadChainHead(const ConformanceGate& g) {
  Result<JournalTail> tail = ReadJournalTail(g, UINT64_MAX);
  if (!tail.ok()) return tail.error();
  return std::make_pair(tail->hash, tail->seq);
}

bool ReportConformanceReceiptBestEffort(const ConformanceReceipt& r) {
  std::string key = env::Get("QUARN_API_KEY");
  if (key.empty()) return false;
  return PostConformanceReceipt(hook::GatewayBaseURL(), key, r);
}

bool PostConformanceReceipt(const std::string& gatewayURL, const std::string& apiKey,
                            const ConformanceReceipt& r, std::chrono::milliseconds timeout,
                            http::Response* answer) {
  http::Request req =
      policy::NewGatewayRequest(gatewayURL, apiKey, "POST", learning::kLearningReceiptsPath,
                                timeout, ConformanceReceiptUploadBody(r));
  hook::SetObservabilityHeaders(&req, r.sessionID);
  http::Response resp = http::Send(req);
  // The status decides; the body is never looked at.
  const bool accepted = Answered(resp) && resp.status >= 200 && resp.status <= 299;
  if (answer != nullptr) *answer = std::move(resp);
  return accepted;
}

uint64_t ReadReportCursor(const ConformanceGate& g) {
  GateFileRead rd = ReadGateFile(g.Path(kReportCursorFileName), kReportCursorMaxBytes);
  if (rd.absent || !rd.error.ok()) return 0;
  uint64_t seq = 0;
  if (!text::ParseUint64(text::TrimSpace(rd.data), &seq).ok()) return 0;
  return seq;
}

Status WriteReportCursor(ConformanceGate& g, uint64_t seq) {
  GateSection section(g);
  if (!section.ok()) return section.status();
  if (ReadReportCursor(g) >= seq) return Status::OK();
  return file::WriteFileAtomic(g.Path(kReportCursorFileName), std::to_string(seq),
                               file::Flush::kNo);
}

namespace {

// Posts one receipt of a reconciliation by `deadline`, moving the cursor to
// it once accepted; false, with `out` saying why, ends the round.
bool PostForReconcile(ConformanceGate& g, const std::string& gatewayURL, const std::string& apiKey,
                      const ConformanceReceipt& r, WallTime deadline, ReconcileResult* out) {
  // No post outlives the deadline.
  const std::chrono::milliseconds timeout = TimeLeft(deadline, kReportTimeout);
  if (timeout.count() == 0) {
    out->unfinished = true;
    return false;
  }
  http::Response answer;
  if (!PostConformanceReceipt(gatewayURL, apiKey, r, timeout, &answer)) {
    // One the deadline cut short is left for later. A refusal is an
    // answer; a post that got none (a refused connection, say) says why.
    if (answer.timedOut && timeout < kReportTimeout) {
      out->unfinished = true;
    } else {
      std::string why = "gateway rejected receipt seq " + std::to_string(r.seq) + "; " +
                        std::to_string(out->reported) + " reconciled";
      if (!Answered(answer)) why += " (" + answer.error + ")";
      out->error = Error(why);
    }
    return false;
  }
  (void)WriteReportCursor(g, r.seq);
  ++out->reported;
  return true;
}

// The receipts above `cursor` that the journal's last kJournalTailWindow
// bytes hold, in file order; nullopt when the window does not reach back to
// the cursor, a line there is damaged or out of order, or the journal cannot
// be read backwards: then the whole journal is read. On a journal whose seqs
// rise line by line, as its writers leave it, what this finds is what
// reading the whole journal forwards finds.
std::optional<std::vector<ConformanceReceipt>> ReceiptsAboveInTail(const ConformanceGate& g,
                                                                   uint64_t cursor,
                                                                   WallTime deadline) {
  std::vector<ConformanceReceipt> above;
  bool reached = false;
  uint64_t below = UINT64_MAX;  // the seq of the line after this one
  Status s = lines::ForEachLineBackward(
      g.Path(kJournalFileName), kJournalMaxLine - 1, kJournalTailWindow,
      [&](const lines::Line& line) {
        if (GetClock().Now() >= deadline) return false;
        Result<ConformanceReceipt> r = DecodeConformanceReceipt(line.text);
        if (!r.ok() || r->seq >= below) return false;  // for the whole reading
        below = r->seq;
        if (r->seq <= cursor) {
          reached = true;
          return false;
        }
        above.push_back(std::move(*r));
        return true;
      });
  if (!s.ok() || !reached) return std::nullopt;
  std::reverse(above.begin(), above.end());
  return above;
}

}  // namespace

ReconcileTurn::ReconcileTurn(const ConformanceGate& g) {
  status_ = lock_.Open(g.Path(kReconcileLockFileName));
  if (status_.ok()) status_ = lock_.TryLock();
  if (!status_.ok() && status_.error().code() == EWOULDBLOCK) {
    busy_ = true;
    status_ = Error("another process is reconciling", EWOULDBLOCK);
  }
}

ReconcileResult ReconcileConformanceReceipts(ConformanceGate& g, const ReconcileTurn& turn,
                                             const std::string& gatewayURL,
                                             const std::string& apiKey, WallTime deadline) {
  ReconcileResult out;
  if (!turn.held()) {
    out.error = turn.status();
    return out;
  }
  // Read once the turn is held: what an earlier reconciler reported is past it.
  uint64_t cursor = ReadReportCursor(g);
  lines::LineReader journal(kJournalMaxLine - 1);
  if (Status s = journal.Open(g.Path(kJournalFileName)); !s.ok()) {
    if (!file::IsNotExist(s.error())) out.error = s;
    return out;
  }
  for (lines::Line line; journal.Next(&line);) {
    // A line too long to hold has no text, so it does not parse either.
    Result<ConformanceReceipt> r = DecodeConformanceReceipt(line.text);
    if (!r.ok()) ++out.skipped;
    // Every line costs its reading, a damaged one far more than its bytes on
    // disk (the holes of a sparse file are read as NUL bytes), a large
    // journal a lot before the cursor: the deadline bounds them all.
    if (GetClock().Now() >= deadline) {
      out.unfinished = true;
      return out;
    }
    if (!r.ok() || r->seq <= cursor) continue;
    if (!PostForReconcile(g, gatewayURL, apiKey, *r, deadline, &out)) return out;
    cursor = r->seq;
  }
  out.error = journal.error();
  return out;
}

void ReportBacklog(ConformanceGate& g, WallTime deadline) {
  const std::string key = env::Get("QUARN_API_KEY");
  if (key.empty() || ReadReportCursor(g) >= g.state.receiptSeq || !g.LockFree()) return;
  ReconcileTurn turn(g);
  if (!turn.held()) return;
  const std::string gatewayURL = hook::GatewayBaseURL();
  // A backlog is nearly always the journal's last few receipts: a call reads
  // them from its end, not the whole journal from its start.
  std::optional<std::vector<ConformanceReceipt>> tail =
      ReceiptsAboveInTail(g, ReadReportCursor(g), deadline);
  if (!tail) {
    (void)ReconcileConformanceReceipts(g, turn, gatewayURL, key, deadline);
    return;
  }
  ReconcileResult out;
  for (const ConformanceReceipt& r : *tail) {
    if (!PostForReconcile(g, gatewayURL, key, r, deadline, &out)) return;
  }
}

std::string SkippedLinesNote(const ReconcileResult& r) {
  return std::to_string(r.skipped) + " damaged journal line(s) skipped";
}

}  // namespace quarn::conformance
