// Regular expressions over RE2, matching as the gateway matches a charter's
// patterns: RE2 syntax plus "(?<name>...)" groups, leftmost-first matches,
// "^" and "$" at the ends of the text and "." short of "\n" unless the pattern
// sets (?m) or (?s), (?i) folding case by Unicode simple folding, and the
// text read as UTF-8 with each invalid byte one U+FFFD.
#ifndef QUARN_BASE_REGEX_H_
#define QUARN_BASE_REGEX_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace re2 {
class RE2;
}

namespace quarn {

class Regex {
 public:
  // Compiles a pattern as written: "(?<name>" is accepted, "\C" outside a
  // class is refused ("invalid escape sequence: \C"), engine logging is off,
  // the memory budget is generous (64 MiB). Other error texts are the engine's.
  static Result<std::shared_ptr<const Regex>> Compile(std::string_view pattern);
  // For built-in patterns: aborts the process on failure.
  static std::shared_ptr<const Regex> MustCompile(std::string_view pattern);

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& pattern() const { return pattern_; }

  // Whether the pattern matches anywhere in `text`.
  bool Match(std::string_view text) const;

  // The matches from left to right, each search starting where the last
  // match ended; an empty match right after the previous match does not
  // count. At most `n` of them; n < 0 means all.
  std::vector<std::string_view> FindAll(std::string_view text, int n = -1) const;
  // `text` with each match (as FindAll finds them) replaced by `tmpl`
  // expanded for it (see Expand).
  std::string ReplaceAll(std::string_view text, std::string_view tmpl) const;
  // `text` with each match replaced by what `fn` returns for it, unexpanded.
  std::string ReplaceAllFunc(std::string_view text,
                             const std::function<std::string(std::string_view)>& fn) const;
  // The texts between the matches, at most `n` of them (n < 0: all; 0: none),
  // the last holding the rest of `text`. An empty match at the start splits
  // nothing off; empty text gives one empty piece, unless the pattern is empty.
  std::vector<std::string> Split(std::string_view text, int n = -1) const;

 private:
  Regex(std::string pattern, std::unique_ptr<re2::RE2> re);
  // Appends `tmpl` to *dst with "$$" written "$" and $name or ${name}
  // replaced by a group of one match: $name takes the longest run of letters,
  // digits and "_" after the "$". A name of digits without a leading zero is a
  // group's index, any other the first participating group of that name.
  // Unknown and non-participating groups expand to nothing; a "$" that starts
  // no name is kept.
  void Expand(std::string* dst, std::string_view tmpl,
              const std::vector<std::optional<std::string_view>>& groups) const;

  std::string pattern_;
  std::unique_ptr<re2::RE2> re_;
  std::vector<std::string> names_;  // by group index; "" for unnamed
};

using RegexPtr = std::shared_ptr<const Regex>;

// A fixed pattern compiled on first need behind a cheap pre-check.
//
// `needles` are lower-case ASCII texts of which every match of the pattern
// holds at least one, ASCII case aside; text holding none of them cannot
// match, and the pattern is not compiled for it. No needles: every text may
// match. Where the pattern folds case, needles avoid 'k' and 's': those fold
// to letters outside ASCII (KELVIN SIGN, LONG S). A bad pattern aborts on
// first use, as MustCompile does.
class GuardedRegex {
 public:
  GuardedRegex(std::string_view pattern, std::vector<std::string_view> needles)
      : pattern_(pattern), needles_(std::move(needles)) {}

  // False only when `text` cannot match.
  bool MayMatch(std::string_view text) const;
  // The compiled pattern (compiled once, thread-safe).
  const Regex& Get() const;
  bool Match(std::string_view text) const { return MayMatch(text) && Get().Match(text); }

  std::string_view pattern() const { return pattern_; }

 private:
  std::string_view pattern_;
  std::vector<std::string_view> needles_;
  mutable std::once_flag once_;
  mutable RegexPtr re_;
};

}  // namespace quarn

#endif  // QUARN_BASE_REGEX_H_
