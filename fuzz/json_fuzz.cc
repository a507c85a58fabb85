// Feeds arbitrary bytes to the JSON reader and checks that everything it
// accepts survives the writers: compaction, indentation and generic
// re-encoding all produce JSON that reads back to the same thing. The reader
// without a depth limit accepts the same texts but for their depth, and a
// copy of a value is the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace {

using quarn::json::Value;

void Check(bool cond, const char* what) {
  if (!cond) {
    std::fprintf(stderr, "invariant failed: %s\n", what);
    std::abort();
  }
}

std::string GenericOf(const Value& v, bool escapeHTML) {
  quarn::json::Writer w(escapeHTML);
  w.Generic(v);
  return w.Take();
}

// Every value's raw span is a well-formed document of its own.
void CheckSpans(const Value& root, std::string_view input) {
  std::vector<const Value*> pending{&root};
  size_t budget = 64;  // keeps the check linear for wide inputs
  while (!pending.empty() && budget-- > 0) {
    const Value* v = pending.back();
    pending.pop_back();
    Check(v->raw.data() >= input.data() &&
              v->raw.data() + v->raw.size() <= input.data() + input.size(),
          "raw span inside the input");
    auto again = quarn::json::ParseWhole(v->raw);
    Check(again.ok(), "raw span parses alone");
    Check(again->type == v->type && again->raw == v->raw, "raw span reads back the same");
    for (const Value& item : v->items) pending.push_back(&item);
    for (const auto& m : v->members) pending.push_back(&m.second);
  }
}

void CheckWriters(const Value& v) {
  // Compaction keeps the document valid and is idempotent; indentation
  // compacts back to the same bytes.
  for (bool html : {true, false}) {
    std::string compact = quarn::json::Compact(v.raw, html);
    auto reparsed = quarn::json::ParseWhole(compact);
    Check(reparsed.ok(), "compact output parses");
    Check(quarn::json::Compact(compact, html) == compact, "compact is idempotent");
    std::string indented = quarn::json::Indent(compact);
    Check(quarn::json::ParseWhole(indented).ok(), "indented output parses");
    Check(quarn::json::Compact(indented, false) == compact, "indent compacts back");
    Check(GenericOf(*reparsed, false) == GenericOf(v, false), "compact keeps the value");
  }

  if (!quarn::json::ValidateGeneric(v).ok()) return;  // a number overflows a double
  for (bool html : {true, false}) {
    std::string generic = GenericOf(v, html);
    auto reparsed = quarn::json::ParseWhole(generic);
    Check(reparsed.ok(), "generic output parses");
    Check(quarn::text::ValidUTF8(generic), "generic output is valid UTF-8");
    Check(GenericOf(*reparsed, html) == generic, "generic output is a fixed point");
  }
  (void)quarn::json::FormatV(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto whole = quarn::json::ParseWhole(input);
  auto first = quarn::json::ParseFirst(input);

  if (whole.ok()) {
    Check(first.ok(), "whole input parses as a first value");
    Check(first->raw == whole->raw, "both entry points see the same value");
    Check(quarn::text::TrimSpace(input).size() >= whole->raw.size(), "value within the input");
  }
  // Lifting the depth limit changes nothing else.
  auto anyDepth = quarn::json::ParseWholeAnyDepth(input);
  const bool tooDeep = !whole.ok() && whole.error().message().ends_with("exceeded max depth");
  if (anyDepth.ok()) {
    const size_t depth = quarn::json::NestingDepth(anyDepth->raw);
    Check(whole.ok() == (depth <= static_cast<size_t>(quarn::json::kMaxDepth)),
          "only depth sets the two readers apart");
    if (whole.ok()) Check(anyDepth->raw == whole->raw, "both readers see the same value");
    Value copy(*anyDepth);
    Check(GenericOf(copy, false) == GenericOf(*anyDepth, false), "a copy is the same value");
  } else {
    Check(!whole.ok(), "the unlimited reader accepts all the limited one does");
    Check(tooDeep || anyDepth.error().message() == whole.error().message(),
          "both readers fail alike");
  }

  if (first.ok()) {
    CheckSpans(*first, input);
    CheckWriters(*first);
    std::string s;
    bool present = false;
    (void)quarn::json::BindString(*first, "tool_name", &s);
    (void)quarn::json::BindRaw(*first, "tool_input", &s, &present);
  }

  // The string writer accepts any bytes and always yields a valid literal.
  std::string quoted = quarn::json::Quote(input);
  auto decoded = quarn::json::ParseWhole(quoted);
  Check(decoded.ok(), "quoted bytes parse");
  Check(decoded->str == quarn::text::ToValidUTF8(input), "quoted bytes decode to the valid form");
  return 0;
}
