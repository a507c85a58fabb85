// Shell braces: brace expansion of one word as bash performs it, on the word
// as bash's parser leaves it (its quotes and backslashes still in it, $'...'
// already single-quoted). A brace expression is an unquoted, unescaped "{"
// with its matching "}" and, between them at its own level, an unquoted ","
// or ".." (not right before the "}"): {a}, {} and a quoted or escaped brace
// or comma are no expression. The first expression of a piece of text
// expands: the text before it, then each of its comma-separated parts in
// turn (itself expanded) or each term of its sequence ({1..3}, {a..e..2},
// {05..-3..4}), then the text after it (itself expanded). A sequence bash
// cannot count (ends of different kinds, more than INT_MAX - 3 terms) stays
// as written. Time and memory are linear in the word and the words it
// gives.
#ifndef QUARN_POLICY_SHELL_BRACES_H_
#define QUARN_POLICY_SHELL_BRACES_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::policy {

// Expands the braces of one word after another, keeping its buffers from
// one to the next; one expander serves one thread at a time.
class BraceExpander {
 public:
  // Through at most `mostNesting` expressions one inside or after another.
  explicit BraceExpander(size_t mostNesting);
  ~BraceExpander();
  BraceExpander(const BraceExpander&) = delete;
  BraceExpander& operator=(const BraceExpander&) = delete;

  // Calls emit(w) for each word `word` expands to, in bash's order, quotes
  // and backslashes kept. False once the words would take more than
  // `mostBytes` bytes (a space counted after each) or go through too many
  // expressions: emit has then had the words up to there.
  bool Expand(std::string_view word, size_t mostBytes,
              const std::function<void(std::string_view)>& emit);

 private:
  struct Brace;
  struct Span {
    size_t begin, end;
  };

  void Index();
  size_t BraceFrom(size_t at) const;
  size_t FirstExpression(size_t b, size_t e) const;
  bool Next(size_t depth);
  bool Expression(size_t j, size_t depth);
  bool EmitHead();

  size_t mostNesting_;
  std::string_view w_;
  size_t mostBytes_ = 0;
  const std::function<void(std::string_view)>* emit_ = nullptr;
  size_t bytes_ = 0;
  std::vector<char> active_;   // outside quotes and not escaped
  std::vector<Brace> braces_;  // by opening position
  std::vector<size_t> open_;   // the braces not yet closed, while indexing
  std::vector<size_t> nextValid_;
  std::vector<Span> pending_;  // the pieces of text still to expand, last first
  std::string head_;           // the word being built
};

}  // namespace quarn::policy

#endif  // QUARN_POLICY_SHELL_BRACES_H_
