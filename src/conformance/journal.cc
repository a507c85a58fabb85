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

void optionalString(json::Writer& w, std::string_view name, const std::string& value) {
  if (!value.empty()) w.Key(name).String(value);
}

Status bindAssertions(const json::Value& obj, std::map<std::string, bool>* out) {
  // Later objects are decoded on top of earlier ones; null resets the map.
  for (const json::Value* v : obj.FindAll("assertions")) {
    if (v->is_null()) {
      out->clear();
      continue;
    }
    if (!v->is_object()) {
      return json::UnmarshalTypeError(json::TypeName(v->type), "map[string]bool",
                                      "conformanceReceipt.assertions");
    }
    for (const auto& [name, value] : v->members) {
      if (value.is_null()) {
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
void makeValidUTF8(std::string* s) {
  if (!text::ValidUTF8(*s)) *s = text::ToValidUTF8(*s);
}

void makeValidUTF8(ConformanceReceipt* r) {
  for (std::string* s : {&r->Version, &r->Kind, &r->OccurredAt, &r->State, &r->From, &r->To,
                         &r->Reason, &r->Posture, &r->Tool, &r->AllowlistEntryID,
                         &r->AllowlistVersion, &r->InputHash, &r->Summary, &r->AgentID,
                         &r->SessionID, &r->PrevHash}) {
    makeValidUTF8(s);
  }
  std::map<std::string, bool> assertions;
  for (const auto& [name, value] : r->Assertions) {
    std::string valid = name;
    makeValidUTF8(&valid);
    assertions[valid] = value;
  }
  r->Assertions = std::move(assertions);
}

// A receipt reported at once moves the cursor only when every receipt before
// it has been reported, so that reconciliation still finds those that were not.
void advanceReportCursor(ConformanceGate& g, uint64_t seq) {
  GateSection section(g);
  if (section.ok() && readReportCursor(g) + 1 == seq) (void)writeReportCursor(g, seq);
}

}  // namespace

std::string encodeConformanceReceipt(const ConformanceReceipt& r) {
  json::Writer w(/*escape_html=*/true);
  w.BeginObject();
  w.Key("version").String(r.Version);
  w.Key("seq").Uint(r.Seq);
  w.Key("kind").String(r.Kind);
  w.Key("occurred_at").String(r.OccurredAt);
  w.Key("state").String(r.State);
  optionalString(w, "from", r.From);
  optionalString(w, "to", r.To);
  optionalString(w, "reason", r.Reason);
  optionalString(w, "posture", r.Posture);
  if (!r.Assertions.empty()) {
    // std::map orders its keys by unsigned byte comparison.
    w.Key("assertions").BeginObject();
    for (const auto& [name, value] : r.Assertions) w.Key(name).Bool(value);
    w.EndObject();
  }
  optionalString(w, "tool", r.Tool);
  optionalString(w, "allowlist_entry_id", r.AllowlistEntryID);
  optionalString(w, "allowlist_version", r.AllowlistVersion);
  optionalString(w, "input_hash", r.InputHash);
  optionalString(w, "summary", r.Summary);
  optionalString(w, "agent_id", r.AgentID);
  optionalString(w, "session_id", r.SessionID);
  w.Key("prev_hash").String(r.PrevHash);
  w.Key("hash").String(r.Hash);
  w.EndObject();
  return w.Take();
}

Result<ConformanceReceipt> decodeConformanceReceipt(std::string_view line) {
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
                    bindAssertions(*v, &r.Assertions),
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

std::string conformanceReceiptHash(const ConformanceReceipt& r) {
  ConformanceReceipt blank = r;
  blank.Hash.clear();
  return crypto::Sha256Hex(encodeConformanceReceipt(blank));
}

std::string shortHash(std::string_view hash) { return std::string(hash.substr(0, 8)); }

std::string conformanceReceiptID(const ConformanceReceipt& r) {
  return "conformance_" + std::to_string(r.Seq) + "_" + shortHash(r.Hash);
}

std::string conformanceReceiptUploadBody(const ConformanceReceipt& r) {
  learning::LearningReceiptUpload upload;
  upload.adapter = policy::CapturedByString();
  upload.count = 1;
  upload.occurred_at = r.OccurredAt;
  upload.outcome = "receipt_only";
  upload.payloadMember = "conformance_receipt";
  upload.payloadJSON = encodeConformanceReceipt(r);
  upload.receipt_id = conformanceReceiptID(r);
  upload.source = "quarn_hook_conformance";
  return learning::encodeLearningReceiptUpload(upload);
}

Result<ConformanceReceipt> appendReceipt(ConformanceGate& g, ConformanceReceipt r) {
  GateSection section(g);
  if (!section.ok()) return section.status().error();
  if (Status s = file::MkdirAll(g.dir); !s.ok()) return s.error();
  r.Version = kConformanceReceiptVersion;
  r.Seq = g.state.ReceiptSeq + 1;
  if (r.OccurredAt.empty()) r.OccurredAt = timefmt::RFC3339(GetClock().Now());
  if (r.State.empty()) r.State = g.state.State;
  r.PrevHash = g.state.LastReceiptHash.empty() ? kGenesisHash : g.state.LastReceiptHash;
  makeValidUTF8(&r);
  r.Hash = conformanceReceiptHash(r);

  // A line torn by an interrupted write stays a line of its own.
  const std::string journal = g.path(kJournalFileName);
  std::string line;
  Result<bool> ends = lines::EndsWithNewline(journal);
  if (!ends.ok() && !file::IsNotExist(ends.error())) return ends.error();
  if (ends.ok() && !*ends) line += '\n';
  line += encodeConformanceReceipt(r);
  line += '\n';
  if (Status s = file::AppendFile(journal, line); !s.ok()) return s.error();

  g.state.ReceiptSeq = r.Seq;
  g.state.LastReceiptHash = r.Hash;

  // A transition receipt is appended before the state moves, so this tests
  // the state being left. The report goes out once the lock is released.
  if (g.state.State != kStateDegraded && g.state.State != kStateBreakGlass) {
    g.afterUnlock([&g, r] {
      if (reportConformanceReceiptBestEffort(r)) advanceReportCursor(g, r.Seq);
    });
  }
  return r;
}

Status appendActionReceipt(ConformanceGate& g, std::string_view kind, const hook::PreInput& req,
                           const std::optional<policy::RecoverySafeMatch>& match) {
  ConformanceReceipt r;
  r.Kind = std::string(kind);
  r.Tool = req.ToolName;
  r.InputHash = hook::hashInput(req.ToolInput);
  r.Summary = hook::summarize(req.ToolName, req.ToolInput);
  r.AgentID = hook::agentID();
  r.SessionID = req.SessionID;
  if (match) {
    r.AllowlistEntryID = match->EntryID;
    r.AllowlistVersion = match->Version;
  }
  GateSection section(g);
  if (Result<ConformanceReceipt> a = appendReceipt(g, std::move(r)); !a.ok()) return a.error();
  return g.persistState();
}

Result<std::pair<std::string, uint64_t>> readChainHead(const ConformanceGate& g) {
  std::pair<std::string, uint64_t> head{kGenesisHash, 0};
  Status s = lines::ForEachLineBackward(
      g.path(kJournalFileName), kJournalMaxLine - 1, [&](const lines::Line& line) {
        if (line.tooLong) return true;
        Result<ConformanceReceipt> r = decodeConformanceReceipt(line.text);
        if (!r.ok() || r->Hash.empty()) return true;
        head = {r->Hash, r->Seq};
        return false;
      });
  if (!s.ok() && !file::IsNotExist(s.error())) return s.error();
  return head;
}

std::pair<std::string, uint64_t> recoverChainHead(const ConformanceGate& g) {
  Result<std::pair<std::string, uint64_t>> head = readChainHead(g);
  if (!head.ok()) return {kGenesisHash, 0};
  return *head;
}

bool reportConformanceReceiptBestEffort(const ConformanceReceipt& r) {
  std::string key = env::Get("QUARN_API_KEY");
  if (key.empty()) return false;
  return postConformanceReceipt(hook::gatewayBaseURL(), key, r);
}

bool postConformanceReceipt(const std::string& gatewayURL, const std::string& apiKey,
                            const ConformanceReceipt& r) {
  http::Request req =
      policy::NewGatewayRequest(gatewayURL, apiKey, "POST", learning::kLearningReceiptsPath,
                                kReportTimeout, conformanceReceiptUploadBody(r));
  hook::setObservabilityHeaders(&req, r.SessionID);
  http::Response resp = http::Send(req);
  // The status decides; the body is never looked at.
  if (resp.failure != http::Failure::kNone && resp.failure != http::Failure::kReadBody) {
    return false;
  }
  return resp.status >= 200 && resp.status <= 299;
}

uint64_t readReportCursor(const ConformanceGate& g) {
  GateFileRead rd = readGateFile(g.path(kReportCursorFileName));
  if (rd.absent || !rd.err.ok()) return 0;
  uint64_t seq = 0;
  if (!text::ParseUint64(text::TrimSpace(rd.data), &seq).ok()) return 0;
  return seq;
}

Status writeReportCursor(ConformanceGate& g, uint64_t seq) {
  GateSection section(g);
  if (!section.ok()) return section.status();
  if (readReportCursor(g) >= seq) return Status::OK();
  return file::WriteFileAtomic(g.path(kReportCursorFileName), std::to_string(seq));
}

ReconcileResult reconcileConformanceReceipts(ConformanceGate& g, const std::string& gatewayURL,
                                             const std::string& apiKey) {
  ReconcileResult out;
  uint64_t cursor = readReportCursor(g);
  lines::LineReader journal(kJournalMaxLine - 1);
  if (Status s = journal.Open(g.path(kJournalFileName)); !s.ok()) {
    if (!file::IsNotExist(s.error())) out.Err = s;
    return out;
  }
  for (lines::Line line; journal.Next(&line);) {
    if (line.tooLong) continue;
    Result<ConformanceReceipt> r = decodeConformanceReceipt(line.text);
    if (!r.ok() || r->Seq <= cursor) continue;
    if (!postConformanceReceipt(gatewayURL, apiKey, *r)) {
      out.Err = Error("gateway rejected receipt seq " + std::to_string(r->Seq) + "; " +
                      std::to_string(out.Reported) + " reconciled");
      return out;
    }
    cursor = r->Seq;
    (void)writeReportCursor(g, r->Seq);
    ++out.Reported;
  }
  out.Err = journal.err();
  return out;
}

}  // namespace quarn::conformance
