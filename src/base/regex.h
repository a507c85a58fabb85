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
  // For built-in patterns: aborts the process on failure.
  static std::shared_ptr<const Regex> MustCompile(std::string_view pattern);

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& pattern() const { return pattern_; }

  // Go MatchString: unanchored search. Invalid UTF-8 bytes in `text` match as U+FFFD.
  bool Match(std::string_view text) const;

  // Go FindAllString(text, n); n < 0 means all.
  std::vector<std::string_view> FindAll(std::string_view text, int n = -1) const;
  // Go ReplaceAllString: template with $n / ${n} / $name expansion.
  std::string ReplaceAll(std::string_view text, std::string_view tmpl) const;
  // Go ReplaceAllStringFunc.
  std::string ReplaceAllFunc(std::string_view text,
                             const std::function<std::string(std::string_view)>& fn) const;
  // Go Split(text, n).
  std::vector<std::string> Split(std::string_view text, int n = -1) const;

 private:
  Regex(std::string pattern, std::unique_ptr<re2::RE2> re);
  // Go Expand: appends `tmpl` to *dst with $n / ${n} / $name / ${name}
  // replaced by the groups of one match and "$$" by "$". Unknown or
  // non-participating groups expand to nothing.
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
