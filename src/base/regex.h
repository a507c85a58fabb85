// Regular expressions with Go regexp semantics, over RE2.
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
  // Compiles a pattern as written (Go regexp.Compile): "(?<name>" is accepted,
  // "\C" outside a class is rejected, engine logging is off, memory budget is
  // generous. The error text is the engine's.
  static Result<std::shared_ptr<const Regex>> Compile(std::string_view pattern);
  // Checks that Compile would succeed without building the matcher (parse
  // only; cheaper than Compile). Same error text as Compile. The one refusal
  // it cannot see is a valid pattern whose program exceeds the memory budget
  // (64 MiB), which only Compile reports.
  static Status Check(std::string_view pattern);
  // For built-in patterns: aborts the process on failure.
  static std::shared_ptr<const Regex> MustCompile(std::string_view pattern);

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& pattern() const { return pattern_; }

  // Go MatchString: unanchored search. Invalid UTF-8 bytes in `text` match as U+FFFD.
  bool Match(std::string_view text) const;

  // Go FindStringSubmatch: group 0 is the whole match; groups that did not
  // participate are nullopt. Empty vector when there is no match.
  std::vector<std::optional<std::string_view>> FindSubmatch(std::string_view text) const;
  // Go FindString (found=false when no match).
  std::optional<std::string_view> Find(std::string_view text) const;
  // Go FindAllString(text, n); n < 0 means all.
  std::vector<std::string_view> FindAll(std::string_view text, int n = -1) const;
  // Go FindAllStringSubmatch.
  std::vector<std::vector<std::optional<std::string_view>>> FindAllSubmatch(std::string_view text,
                                                                            int n = -1) const;
  // Go ReplaceAllString: template with $n / ${n} / $name expansion.
  std::string ReplaceAll(std::string_view text, std::string_view tmpl) const;
  // Go ReplaceAllLiteralString.
  std::string ReplaceAllLiteral(std::string_view text, std::string_view repl) const;
  // Go ReplaceAllStringFunc.
  std::string ReplaceAllFunc(std::string_view text,
                             const std::function<std::string(std::string_view)>& fn) const;
  // Go Expand: appends `tmpl` to *dst with $n / ${n} / $name / ${name}
  // replaced by the groups of one match (as FindSubmatch returns them) and
  // "$$" by "$". Unknown or non-participating groups expand to nothing.
  void Expand(std::string* dst, std::string_view tmpl,
              const std::vector<std::optional<std::string_view>>& groups) const;
  // Go Split(text, n).
  std::vector<std::string> Split(std::string_view text, int n = -1) const;

  int NumberOfCapturingGroups() const;
  // Group names by index (empty for unnamed); index 0 is the whole match.
  std::vector<std::string> SubexpNames() const;

 private:
  Regex(std::string pattern, std::unique_ptr<re2::RE2> re);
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
