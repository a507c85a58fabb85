// Reading JSON-lines files in tests: the lines, and one member of a line.
#ifndef QUARN_TESTS_SUPPORT_JSON_LINES_H_
#define QUARN_TESTS_SUPPORT_JSON_LINES_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace quarn::testing {

// The non-empty lines of `data`.
inline std::vector<std::string> Lines(const std::string& data) {
  std::vector<std::string> out;
  for (std::string_view l : text::Split(data, "\n")) {
    if (!l.empty()) out.emplace_back(l);
  }
  return out;
}

// The raw text of one member of a line, read with the plain JSON reader;
// "<unparsable>" or "<absent>" otherwise.
inline std::string Member(const std::string& line, const std::string& name) {
  Result<json::Value> v = json::ParseWhole(line);
  if (!v.ok()) return "<unparsable>";
  const json::Value* m = v->FindExact(name);
  return m == nullptr ? "<absent>" : std::string(m->raw);
}

}  // namespace quarn::testing

#endif  // QUARN_TESTS_SUPPORT_JSON_LINES_H_
