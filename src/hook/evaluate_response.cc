/*
 * Decodes a JSON evaluate answer into EvaluateResponse; the whole body must parse, and a JSON null
 * yields a default response with no error. Field binders then fill the response, and the first
 * failing status in list order is returned. Optional text fields and the receipt read every
 * occurrence of their key in document order, so a later value replaces an earlier one and a null
 * clears it.
 */
#include "hook/evaluate_response.h"

#include <string>
#include <vector>

#include "base/json.h"

namespace quarn::hook {

namespace {

// Reports the JSON type found, the type wanted and the field path under evaluateResponse.
Error TypeError(const json::Value& v, std::string_view field, std::string_view want) {
  return json::UnmarshalTypeError(json::TypeName(v.type), want,
                                  "evaluateResponse." + std::string(field));
}

// An optional text member: every occurrence in order, null resetting it.
Status BindOptionalString(const json::Value& obj, std::string_view field,
                          std::optional<std::string>* out) {
  // E.g. "record_id":"a" then "record_id":null ends with no value, and a non-string, non-null
  // occurrence stops with a type error.
  for (const json::Value* v : obj.FindAll(field)) {
    if (v->IsNull()) {
      out->reset();
    } else if (v->IsString()) {
      *out = v->str;
    } else {
      return TypeError(*v, field, "string");
    }
  }
  return Status::OK();
}

// The optional receipt record: a later object is decoded on top of an earlier
// one; null resets it.
Status BindReceipt(const json::Value& obj, std::optional<EvaluateReceipt>* out) {
  for (const json::Value* v : obj.FindAll("receipt")) {
    if (v->IsNull()) {
      out->reset();
      continue;
    }
    if (!v->IsObject()) return TypeError(*v, "receipt", "main.evaluateReceipt");
    // Created only when absent, so a second receipt object is bound into the same record instead
    // of a fresh one.
    if (!out->has_value()) out->emplace();
    EvaluateReceipt& r = **out;
    for (Status s :
         {json::BindString(*v, "record_id", &r.recordID), json::BindString(*v, "csi", &r.csi),
          json::BindUint64(*v, "sequence_number", &r.sequenceNumber)}) {
      if (!s.ok()) return s;
    }
  }
  return Status::OK();
}

}  // namespace

Result<EvaluateResponse> DecodeEvaluateResponse(std::string_view body) {
  Result<json::Value> doc = json::ParseWhole(body);
  if (!doc.ok()) return doc.error();
  const json::Value& v = *doc;
  EvaluateResponse r;
  if (v.IsNull()) return r;
  // The whole list is built, running every binder, before the loop looks at any status. A
  // non-object is therefore reported ahead of field type errors only by its place in the list.
  for (Status s :
       {json::BindCheckObject(v, "main.evaluateResponse"),
        json::BindString(v, "verdict", &r.verdict), json::BindString(v, "action_id", &r.actionID),
        BindOptionalString(v, "record_id", &r.recordID),
        BindOptionalString(v, "denial_code", &r.denialCode),
        BindOptionalString(v, "denial_reason", &r.denialReason),
        json::BindString(v, "rule_id", &r.ruleID), BindReceipt(v, &r.receipt)}) {
    if (!s.ok()) return s.error();
  }
  return r;
}

}  // namespace quarn::hook
