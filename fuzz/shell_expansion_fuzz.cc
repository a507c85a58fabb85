// Feeds arbitrary bytes to the readings of a shell command and checks what
// their callers rely on:
// - text with nothing to change (MayExpand false) reads as written, in both
//   readings and complete, so a caller may skip the reading;
// - the shortcuts give the reader's readings: reading the words too (which
//   always runs the reader) leaves every reading as it is, and a text free
//   of blanks, operators and "/" that the command without its quotes does
//   not hold, no reading holds;
// - the readings grow the command by at most their bound.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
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
    Check(reading.text == command && reading.commands.empty() && reading.inner.empty() &&
              reading.complete,
          "nothing to change, yet changed", command);
  }
  std::vector<std::string> words;
  std::vector<std::string> commands;
  const StaticExpansion read = ExpandStatically(command, &words, &commands);
  Check(read.text == reading.text && read.commands == reading.commands &&
            read.inner == reading.inner && read.complete == reading.complete,
        "the reader read otherwise than the shortcut", command);
  // A text without blanks, operators or "/" that no reading of the command
  // without its quotes holds, no reading holds.
  for (std::string_view needle : {"rm", "env", "aider", "clean"}) {
    auto holds = [needle](std::string_view t) { return quarn::text::ContainsFoldASCII(t, needle); };
    if (ReadingsMayHold(command, holds)) continue;
    Check(!holds(read.text) && !holds(read.commands) && !holds(read.inner),
          "a reading holds what the command without its quotes does not", command);
  }
  const size_t bound = ExpansionGrowthBound(command.size());
  Check(reading.text.size() + reading.inner.size() <= command.size() + bound,
        "the reading grew past its bound", command);
  Check(reading.commands.size() <= 2 * command.size() + bound,
        "the commands reading grew past its bound", command);
  return 0;
}
