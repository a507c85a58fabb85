/*
 * Implements the post command: after a tool has run, it decodes the hook's JSON from standard
 * input and posts an outcome for the audit record named by QUARN_RECORD_ID. RunPost reads the
 * environment, then all of standard input through ReadAllStdin, and decodes it with
 * DecodePostInput. It builds the body with OutcomeBody and OutcomeExcerpt, then sends it once. A
 * missing setting, a read error or a decode error ends silently with 0, and the send result is
 * ignored.
 */
#include "hook/post.h"

#include <chrono>
#include <cstdio>

#include "base/env.h"
#include "base/http.h"
#include "base/json.h"
#include "hook/gateway.h"
#include "policy/gateway_request.h"

namespace quarn::hook {

namespace {

constexpr std::chrono::seconds kOutcomeTimeout{5};
// A byte count, not characters, so a multi-byte character can be split at the cut.
constexpr size_t kExcerptBytes = 500;

bool ReadAllStdin(std::string* out) {
  char buf[64 * 1024];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, stdin);
    out->append(buf, n);
    // fread falls short only at end of file or on error; ferror tells them apart, so input that
    // ended in an error is discarded.
    if (n < sizeof buf) return !std::ferror(stdin);
  }
}

// tool_response: a record of which only `output` is read. A later object is
// decoded on top of an earlier one; null resets it to none.
Status BindToolResponse(const json::Value& doc, std::optional<std::string>* out) {
  // Every tool_response key is visited in order, duplicates included: {output:x} then {stderr:y}
  // keeps x because the second object has no output, while {output:x} then null ends with none.
  for (const json::Value* v : doc.FindAll("tool_response")) {
    if (v->IsNull()) {
      out->reset();
      continue;
    }
    if (!v->IsObject()) {
      return Error(
          "json: cannot unmarshal non-object into Go struct field postInput.tool_response");
    }
    // An object creates an empty output when there is none yet, so {} yields "" rather than none.
    if (!out->has_value()) out->emplace();
    if (Status s = json::BindString(*v, "output", &**out); !s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace

Result<PostInput> DecodePostInput(std::string_view input) {
  Result<json::Value> doc = json::ParseWhole(input);
  if (!doc.ok()) return doc.error();
  PostInput in;
  // All bindings run while the list is built; the loop then returns the first failure in list
  // order.
  for (Status s :
       {json::BindCheckObject(*doc, "main.postInput"),
        json::BindString(*doc, "tool_name", &in.toolName),
        json::BindRaw(*doc, "tool_input", &in.toolInput), BindToolResponse(*doc, &in.toolResponse),
        json::BindString(*doc, "session_id", &in.sessionID)}) {
    if (!s.ok()) return s.error();
  }
  return in;
}

std::string OutcomeExcerpt(std::string_view output) {
  // 500 bytes are returned whole; 501 become the first 500 plus "...".
  if (output.size() <= kExcerptBytes) return std::string(output);
  std::string cut(output.substr(0, kExcerptBytes));
  cut += "...";
  return cut;
}

std::string OutcomeBody(const PostInput& in, WallTime now) {
  json::Writer w(/*escapeHTML=*/true);
  w.BeginObject();
  w.Key("executed").Bool(true);
  w.Key("executed_at").String(timefmt::RFC3339(now));
  w.Key("outcome").String("success");
  // An absent response gives an empty detail rather than omitting the field.
  w.Key("outcome_detail").String(in.toolResponse ? OutcomeExcerpt(*in.toolResponse) : "");
  w.EndObject();
  return w.Take();
}

int RunPost() {
  std::string apiKey = env::Get("QUARN_API_KEY");
  std::string recordID = env::Get("QUARN_RECORD_ID");
  // Without a key or a record id there is nothing to report to, so standard input is not even
  // read.
  if (apiKey.empty() || recordID.empty()) return 0;

  std::string input;
  if (!ReadAllStdin(&input)) return 0;
  Result<PostInput> in = DecodePostInput(input);
  if (!in.ok()) return 0;

  // The record id is outside input: it names one path segment and nothing more.
  http::Request hr = policy::NewGatewayRequest(
      GatewayBaseURL(), apiKey, "POST",
      "/v1/audit/actions/" + http::EscapePathSegment(recordID) + "/outcome", kOutcomeTimeout,
      OutcomeBody(*in, GetClock().Now()));
  // The session id taken from the input labels the request.
  SetObservabilityHeaders(&hr, in->sessionID);
  (void)http::Send(hr);
  return 0;
}

}  // namespace quarn::hook
