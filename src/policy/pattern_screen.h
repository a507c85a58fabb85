// A fast, conservative validity screen for charter patterns, so that a
// charter can be accepted without compiling patterns that evaluation may
// never need; and the literals a pattern's matches need, so that evaluation
// can pass over text without them (charter and shadow guard rules, the Agent
// Policy catalog).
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
#include <vector>

namespace quarn::policy {

// Longest pattern the screen accepts: without counted repetition, compiled
// size grows by a small constant per pattern byte.
inline constexpr size_t kMaxPlainPatternBytes = 1024;
// Deepest group nesting the screen accepts.
inline constexpr int kMaxPlainPatternDepth = 64;

bool IsPlainPattern(std::string_view pattern);

// Most texts FindRequiredLiterals gives for one pattern.
inline constexpr size_t kMaxRequiredLiterals = 16;

// Texts of which every match of a pattern holds at least one, so that text
// holding none of them needs no engine at all, nor the pattern compiled.
struct RequiredLiterals {
  // Empty when none can be told: every text may match.
  std::vector<std::string> anyOf;
  // The pattern folds case: the texts are held ASCII case aside (and are
  // lower case). Folding also lets "k" match KELVIN SIGN and "s" LONG S, the
  // only letters outside ASCII an ASCII letter folds to; text holding either
  // of those is never ruled out.
  bool foldCase = false;

  // False only when no match of the pattern can occur in `text`.
  bool MayMatch(std::string_view text) const;
};

// For a pattern IsPlainPattern accepts. Each alternative of the pattern (and,
// within it, of a group) gives one run of literal bytes outside classes and
// optional items, or the texts of a group; the set is their union. Nothing can
// be told when an alternative has no literal (one like "(^|x)"), or the set
// would grow past kMaxRequiredLiterals. Where a choice exists the longest
// shortest text wins, then the fewest texts.
RequiredLiterals FindRequiredLiterals(std::string_view pattern);

}  // namespace quarn::policy

#endif  // QUARN_POLICY_PATTERN_SCREEN_H_
