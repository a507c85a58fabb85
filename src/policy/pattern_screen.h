// A fast, conservative validity screen for charter patterns, so that a
// charter can be accepted without compiling patterns that evaluation may
// never need.
//
// IsPlainPattern answers true only for short ASCII patterns drawn from a
// small grammar (literals, ".", "^", "$", "|", groups, flag groups of
// i/m/s/U, the escapes \s\S\d\D\w\W\b\B\n\t and escaped punctuation, the
// quantifiers * + ? with an optional lazy ?, and classes of characters,
// ranges, \s\S\d\D\w\W and named classes such as [:alpha:]) whose every
// pattern the engine accepts, and whose compiled size stays far below the
// engine's memory budget. Classes are read item by item as the engine reads
// them, so a range the engine refuses is refused here. Anything else,
// including every counted repetition {n,m}, answers false and must be
// compiled at once to be judged.
#ifndef QUARN_POLICY_PATTERN_SCREEN_H_
#define QUARN_POLICY_PATTERN_SCREEN_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn::policy {

// Longest pattern the screen accepts: without counted repetition, compiled
// size grows by a small constant per pattern byte.
inline constexpr size_t kMaxPlainPatternBytes = 1024;
// Deepest group nesting the screen accepts.
inline constexpr int kMaxPlainPatternDepth = 64;

bool IsPlainPattern(std::string_view pattern);

// For a pattern IsPlainPattern accepts: a run of literal bytes that every
// match of the pattern contains, so that text without it needs no engine at
// all; empty when none can be told (a top-level alternation, case folding, or
// no literal outside groups, classes and optional items). The longest such
// run is chosen.
std::string RequiredLiteral(std::string_view pattern);

}  // namespace quarn::policy

#endif  // QUARN_POLICY_PATTERN_SCREEN_H_
