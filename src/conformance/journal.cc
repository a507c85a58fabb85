#include "conformance/journal.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/env.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/text.h"
#include "hook/gateway.h"
#include "hook/identity.h"
#include "hook/summary.h"
#include "learning/learning_receipt.h"
#include "policy/adapter_version.h"
#include "policy/gateway_request.h"

namespace quarn::conformance {

namespace {

constexpr std::chrono::seconds kReportTimeout{3};

void OptionalString(json::Writer& w, std::string_view name, const std::string& value) {
  if (!value.empty()) w.Key(name).String(value);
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
  for (std::string* s : {&r->Version, &r->Kind, &r->OccurredAt, &r->State, &r->From, &r->To,
                         &r->Reason, &r->Posture, &r->Tool, &r->AllowlistEntryID,
                         &r->AllowlistVersion, &r->InputHash, &r->Summary, &r->AgentID,
                         &r->SessionID, &r->PrevHash}) {
    MakeValidUTF8(s);
  }
  std::map<std::string, bool> assertions;
  for (const auto& [name, value] : r->Assertions) {
    std::string valid = name;
    MakeValidUTF8(&valid);
    assertions[valid] = value;
  }
  r->Assertions = std::move(assertions);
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
  for (std::string* s : {&r->Tool, &r->Reason, &r->Summary, &r->AgentID, &r->SessionID}) {
    CapFreeText(s);
  }
}

// A receipt reported at once moves the cursor only when every receipt before
// it has been reported, so that reconciliation still finds those that were not.
void AdvanceReportCursor(ConformanceGate& g, uint64_t seq) {
  GateSection section(g);
  if (section.ok() && ReadReportCursor(g) + 1 == seq) (void)WriteReportCursor(g, seq);
}

}  // namespace

std::string EncodeConformanceReceipt(const ConformanceReceipt& r) {
  json::Writer w(/*escapeHTML=*/true);
  w.BeginObject();
  w.Key("version").String(r.Version);
  w.Key("seq").Uint(r.Seq);
  w.Key("kind").String(r.Kind);
  w.Key("occurred_at").String(r.OccurredAt);
  w.Key("state").String(r.State);
  OptionalString(w, "from", r.From);
  OptionalString(w, "to", r.To);
  OptionalString(w, "reason", r.Reason);
  OptionalString(w, "posture", r.Posture);
  if (!r.Assertions.empty()) {
    // std::map orders its keys by unsigned byte comparison.
    w.Key("assertions").BeginObject();
    for (const auto& [name, value] : r.Assertions) w.Key(name).Bool(value);
    w.EndObject();
  }
  OptionalString(w, "tool", r.Tool);
  OptionalString(w, "allowlist_entry_id", r.AllowlistEntryID);
  OptionalString(w, "allowlist_version", r.AllowlistVersion);
  OptionalString(w, "input_hash", r.InputHash);
  OptionalString(w, "summary", r.Summary);
  OptionalString(w, "agent_id", r.AgentID);
  OptionalString(w, "session_id", r.SessionID);
  w.Key("prev_hash").String(r.PrevHash);
  w.Key("hash").String(r.Hash);
  w.EndObject();
  return w.Take();
}

Result<ConformanceReceipt> DecodeConformanceReceipt(std::string_view line) {
  Result<json::Value> v = json::ParseWhole(line);
  if (!v.ok()) return v.error();
  ConformanceReceipt r;
  for (Status st : {json::BindCheckObject(*v, "main.conformanceReceipt"),
                    json::BindString(*v, "version", &r.Version),
                    json::BindUint64(*v, "seq", &r.Seq),
                    json::BindString(*v, "kind", &r.Kind),
                    json::BindString(*v, "occurred_at", &r.OccurredAt),
                    json::BindString(*v, "state", &r.State),
                    json::BindString(*v, "from", &r.From),
                    json::BindString(*v, "to", &r.To),
                    json::BindString(*v, "reason", &r.Reason),
                    json::BindString(*v, "posture", &r.Posture),
                    BindAssertions(*v, &r.Assertions),
                    json::BindString(*v, "tool", &r.Tool),
                    json::BindString(*v, "allowlist_entry_id", &r.AllowlistEntryID),
                    json::BindString(*v, "allowlist_version", &r.AllowlistVersion),
                    json::BindString(*v, "input_hash", &r.InputHash),
                    json::BindString(*v, "summary", &r.Summary),
                    json::BindString(*v, "agent_id", &r.AgentID),
                    json::BindString(*v, "session_id", &r.SessionID),
                    json::BindString(*v, "prev_hash", &r.PrevHash),
                    json::BindString(*v, "hash", &r.Hash)}) {
    if (!st.ok()) return st.error();
  }
  return r;
}

std::string ConformanceReceiptHash(const ConformanceReceipt& r) {
  ConformanceReceipt blank = r;
  blank.Hash.clear();
  return crypto::Sha256Hex(EncodeConformanceReceipt(blank));
}

std::string ShortHash(std::string_view hash) { return std::string(hash.substr(0, 8)); }

std::string ConformanceReceiptID(const ConformanceReceipt& r) {
  return "conformance_" + std::to_string(r.Seq) + "_" + ShortHash(r.Hash);
}

std::string ConformanceReceiptUploadBody(const ConformanceReceipt& r) {
  learning::LearningReceiptUpload upload;
  upload.adapter = policy::CapturedByString();
  upload.count = 1;
  upload.occurred_at = r.OccurredAt;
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
  // Without the head a receipt could repeat a seq the journal already holds.
  if (!g.journalHeadError.ok()) {
    return g.journalHeadError.error().Wrap("conformance: journal head unknown");
  }
  if (Status s = file::MkdirAll(g.dir); !s.ok()) return s.error();
  r.Version = kConformanceReceiptVersion;
  r.Seq = g.state.ReceiptSeq + 1;
  if (r.OccurredAt.empty()) r.OccurredAt = timefmt::RFC3339(GetClock().Now());
  if (r.State.empty()) r.State = g.state.State;
  r.PrevHash = g.state.LastReceiptHash.empty() ? kGenesisHash : g.state.LastReceiptHash;
  MakeValidUTF8(&r);
  CapFreeText(&r);
  r.Hash = ConformanceReceiptHash(r);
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
  const file::Flush flush = r.Kind == kKindTransition ? file::Flush::kYes : file::Flush::kNo;
  if (Status s = file::AppendFile(journal, line, flush); !s.ok()) return s.error();

  g.state.ReceiptSeq = r.Seq;
  g.state.LastReceiptHash = r.Hash;

  // A transition receipt is appended before the state moves, so this tests
  // the state being left. The report goes out once the lock is released.
  if (g.state.State != kStateDegraded && g.state.State != kStateBreakGlass) {
    g.AfterUnlock([&g, r] {
      if (ReportConformanceReceiptBestEffort(r)) AdvanceReportCursor(g, r.Seq);
    });
  }
  return r;
}

Status AppendActionReceipt(ConformanceGate& g, std::string_view kind, const hook::PreInput& req,
                           const std::optional<policy::RecoverySafeMatch>& match) {
  ConformanceReceipt r;
  r.Kind = std::string(kind);
  r.Tool = req.toolName;
  r.InputHash = hook::HashInput(req.toolInput);
  r.Summary = hook::Summarize(req.toolName, req.toolInput);
  r.AgentID = hook::AgentID();
  r.SessionID = req.sessionID;
  if (match) {
    r.AllowlistEntryID = match->entryID;
    r.AllowlistVersion = match->version;
  }
  GateSection section(g);
  if (Result<ConformanceReceipt> a = AppendReceipt(g, std::move(r)); !a.ok()) return a.error();
  return g.PersistState(file::Flush::kNo);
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
        if (!r.ok() || r->Hash.empty()) return true;
        if (!headFound) {
          headFound = true;
          tail.hash = r->Hash;
          tail.seq = r->Seq;
          tail.occurredAt = r->OccurredAt;
        }
        if (r->Seq <= seq) {
          tail.complete = true;
          return false;
        }
        if (r->Kind == kKindTransition) {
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
                            const ConformanceReceipt& r) {
  http::Request req =
      policy::NewGatewayRequest(gatewayURL, apiKey, "POST", learning::kLearningReceiptsPath,
                                kReportTimeout, ConformanceReceiptUploadBody(r));
  hook::SetObservabilityHeaders(&req, r.SessionID);
  http::Response resp = http::Send(req);
  // The status decides; the body is never looked at.
  if (resp.failure != http::Failure::kNone && resp.failure != http::Failure::kReadBody) {
    return false;
  }
  return resp.status >= 200 && resp.status <= 299;
}

uint64_t ReadReportCursor(const ConformanceGate& g) {
  GateFileRead rd = ReadGateFile(g.Path(kReportCursorFileName), kReportCursorMaxBytes);
  if (rd.absent || !rd.err.ok()) return 0;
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

ReconcileResult ReconcileConformanceReceipts(ConformanceGate& g, const std::string& gatewayURL,
                                             const std::string& apiKey) {
  ReconcileResult out;
  uint64_t cursor = ReadReportCursor(g);
  lines::LineReader journal(kJournalMaxLine - 1);
  if (Status s = journal.Open(g.Path(kJournalFileName)); !s.ok()) {
    if (!file::IsNotExist(s.error())) out.Err = s;
    return out;
  }
  for (lines::Line line; journal.Next(&line);) {
    // A line too long to hold has no text, so it does not parse either.
    Result<ConformanceReceipt> r = DecodeConformanceReceipt(line.text);
    if (!r.ok()) {
      ++out.Skipped;
      continue;
    }
    if (r->Seq <= cursor) continue;
    if (!PostConformanceReceipt(gatewayURL, apiKey, *r)) {
      out.Err = Error("gateway rejected receipt seq " + std::to_string(r->Seq) + "; " +
                      std::to_string(out.Reported) + " reconciled");
      return out;
    }
    cursor = r->Seq;
    (void)WriteReportCursor(g, r->Seq);
    ++out.Reported;
  }
  out.Err = journal.err();
  return out;
}

std::string SkippedLinesNote(const ReconcileResult& r) {
  return std::to_string(r.Skipped) + " damaged journal line(s) skipped";
}

}  // namespace quarn::conformance
