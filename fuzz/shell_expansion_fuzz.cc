// Feeds arbitrary bytes to the second reading of a shell command and checks
// what its callers rely on:
// - text with nothing to change (MayExpand false) reads as written, so a
//   caller may skip the reading;
// - reading the words too leaves the reading as it is (the words' reading
//   always runs the reader; quotes alone take a shorter path without it);
// - the reading grows the command by at most its bound.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "policy/shell_expansion.h"

namespace {

void Check(bool cond, const char* what, std::string_view command) {
  if (cond) return;
  std::fprintf(stderr, "invariant failed: %s\ncommand: %s\n", what,
               quarn::json::Quote(command).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn::policy;
  const std::string_view command(reinterpret_cast<const char*>(data), size);
  const StaticExpansion reading = ExpandStatically(command);
  if (!MayExpand(command)) {
    Check(reading.text == command && reading.complete, "nothing to change, yet changed", command);
  }
  std::vector<std::string> words;
  const StaticExpansion withWords = ExpandStatically(command, &words);
  Check(withWords.text == reading.text && withWords.complete == reading.complete,
        "reading the words changed the reading", command);
  Check(reading.text.size() <= command.size() + ExpansionGrowthBound(command.size()),
        "the reading grew past its bound", command);
  return 0;
}
