#include "policy/shell_braces.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/text.h"

namespace quarn::policy {
namespace {

using text::IsAlpha;
using text::IsDigit;

constexpr size_t kNone = std::string_view::npos;

// A sequence expression's terms, as bash counts them.
struct Sequence {
  enum Kind { kNumber, kPadded, kLetter };
  Kind kind = kNumber;
  int64_t first = 0;
  int64_t last = 0;
  int64_t step = 1;
  int width = 0;

  // The term `value` as bash writes it.
  void Format(int64_t value, std::string& out) const {
    if (kind == kLetter) {
      out += static_cast<char>(value);
      return;
    }
    // bash pads an int: a padded value wraps to 32 bits.
    const int64_t v =
        kind == kPadded ? static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)))
                        : value;
    char digits[24];
    size_t n = 0;
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) out += '-';
    if (kind == kPadded) {
      for (int k = static_cast<int>(n) + (v < 0); k < width; ++k) out += '0';
    }
    while (n > 0) out += digits[--n];
  }
};

// A leading run of `s` that strtoimax reads as a decimal (optional sign,
// digits): its length, 0 when none or out of range.
size_t ReadInteger(std::string_view s, int64_t* value) {
  size_t k = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  const size_t digitsFrom = k;
  while (k < s.size() && IsDigit(s[k])) ++k;
  if (k == digitsFrom || !text::ParseInt64(s.substr(0, k), value).ok()) return 0;
  return k;
}

// The sequence `amble` (the text between the braces) stands for, or none
// when bash would leave the braces as they are: both ends integers or both
// single letters, an optional integer step, and at most INT_MAX - 3 terms.
std::optional<Sequence> ParseSequence(std::string_view amble) {
  const size_t dots = amble.find("..");
  if (dots == std::string_view::npos) return std::nullopt;
  const std::string_view lhs = amble.substr(0, dots);
  std::string_view rhs = amble.substr(dots + 2);
  if (lhs.empty() || rhs.empty()) return std::nullopt;

  Sequence seq;
  int64_t lhsValue = 0;
  const bool lhsNumber = ReadInteger(lhs, &lhsValue) == lhs.size();
  const bool lhsLetter = !lhsNumber && lhs.size() == 1 && IsAlpha(lhs[0]);
  size_t rhsEnd;
  int64_t rhsValue = 0;
  bool rhsNumber = false;
  if (IsDigit(rhs[0]) || ((rhs[0] == '+' || rhs[0] == '-') && rhs.size() > 1 && IsDigit(rhs[1]))) {
    rhsEnd = ReadInteger(rhs, &rhsValue);
    if (rhsEnd == 0 || (rhsEnd < rhs.size() && rhs[rhsEnd] != '.')) return std::nullopt;
    rhsNumber = true;
  } else if (IsAlpha(rhs[0]) && (rhs.size() == 1 || rhs[1] == '.')) {
    rhsEnd = 1;
    rhsValue = static_cast<unsigned char>(rhs[0]);
  } else {
    return std::nullopt;
  }
  if (rhsEnd < rhs.size()) {
    const std::string_view step = rhs.substr(rhsEnd);
    if (step.size() < 3 || step.substr(0, 2) != ".." ||
        ReadInteger(step.substr(2), &seq.step) != step.size() - 2) {
      return std::nullopt;
    }
    rhs = rhs.substr(0, rhsEnd);
  }
  if (lhsNumber != rhsNumber || (!lhsNumber && !lhsLetter)) return std::nullopt;

  if (lhsLetter) {
    seq.kind = Sequence::kLetter;
    seq.first = static_cast<unsigned char>(lhs[0]);
  } else {
    seq.first = lhsValue;
    // Zero padding when an end is written with a leading zero, to the
    // longer end's width.
    const int lhsWidth = static_cast<int>(lhs.size());
    const int rhsWidth = static_cast<int>(rhs.size());
    auto padded = [](std::string_view end) {
      return (end.size() > 1 && end[0] == '0') ||
             (end.size() > 2 && end[0] == '-' && end[1] == '0');
    };
    if (padded(lhs) || padded(rhs)) {
      seq.kind = Sequence::kPadded;
      seq.width = std::max(lhsWidth, rhsWidth);
    }
  }
  seq.last = rhsValue;

  // The step goes the way from the first term to the last; terms past the
  // 64-bit range or too many of them make bash leave the braces.
  __int128 step = seq.step == 0 ? 1 : seq.step;
  if ((seq.first > seq.last && step > 0) || (seq.first < seq.last && step < 0)) step = -step;
  const __int128 span = static_cast<__int128>(seq.last) - seq.first;
  if (span < static_cast<__int128>(INT64_MIN) + 3 || span > static_cast<__int128>(INT64_MAX) - 2) {
    return std::nullopt;
  }
  const __int128 count = (span < 0 ? -span : span) / (step < 0 ? -step : step);
  if (count > 0x7FFFFFFF - 3) return std::nullopt;
  seq.step = static_cast<int64_t>(step > INT64_MAX ? INT64_MIN : step);  // bash's -INT64_MIN
  return seq;
}

// bash tells a list from a sequence by any comma between the braces that
// a backslash does not escape, quoted or not.
bool HasUnescapedComma(std::string_view s) {
  for (size_t k = 0; k < s.size(); ++k) {
    if (s[k] == '\\') {
      ++k;
    } else if (s[k] == ',') {
      return true;
    }
  }
  return false;
}

}  // namespace

struct BraceExpander::Brace {
  size_t open = 0;
  size_t close = kNone;
  bool separated = false;  // a comma or ".." at its own level
  bool valid() const { return separated && close != kNone; }
  // What an expression stands for, found on its first expansion.
  enum Form { kUnread, kList, kSequence, kLiteral };
  Form form = kUnread;
  Sequence sequence;
};

BraceExpander::BraceExpander(size_t mostNesting) : mostNesting_(mostNesting) {}
BraceExpander::~BraceExpander() = default;

bool BraceExpander::Expand(std::string_view word, size_t mostBytes,
                           const std::function<void(std::string_view)>& emit) {
  w_ = word;
  mostBytes_ = mostBytes;
  emit_ = &emit;
  bytes_ = 0;
  head_.clear();
  pending_.clear();
  Index();
  pending_.push_back({0, w_.size()});
  return Next(0);
}

// Finds the braces, their matching closes and whether each is an
// expression, in one pass over the word with bash's quoting.
void BraceExpander::Index() {
  active_.assign(w_.size(), 0);
  char quote = 0;
  for (size_t k = 0; k < w_.size(); ++k) {
    const char c = w_[k];
    if (c == '\\' && quote != '\'') {
      ++k;
    } else if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else {
      active_[k] = true;
    }
  }
  braces_.clear();
  open_.clear();
  for (size_t k = 0; k < w_.size(); ++k) {
    if (!active_[k]) continue;
    const char c = w_[k];
    if (c == '{') {
      open_.push_back(braces_.size());
      Brace brace;
      brace.open = k;
      braces_.push_back(brace);
    } else if (open_.empty()) {
      continue;
    } else if (c == '}') {
      braces_[open_.back()].close = k;
      open_.pop_back();
    } else if (c == ',' || (c == '.' && k + 1 < w_.size() && w_[k + 1] == '.' &&
                            (k + 2 >= w_.size() || w_[k + 2] != '}'))) {
      braces_[open_.back()].separated = true;
    }
  }
  nextValid_.assign(braces_.size() + 1, kNone);
  for (size_t j = braces_.size(); j-- > 0;) {
    nextValid_[j] = braces_[j].valid() ? j : nextValid_[j + 1];
  }
}

// The index of the first brace that opens at or after `at`.
size_t BraceExpander::BraceFrom(size_t at) const {
  return static_cast<size_t>(
      std::lower_bound(braces_.begin(), braces_.end(), at,
                       [](const Brace& br, size_t k) { return br.open < k; }) -
      braces_.begin());
}

// The first brace expression that opens in [b, e) (and so closes there).
size_t BraceExpander::FirstExpression(size_t b, size_t e) const {
  const size_t j = nextValid_[BraceFrom(b)];
  return j != kNone && braces_[j].open < e ? j : kNone;
}

// Expands the pending pieces of text, last pushed first, after head_.
bool BraceExpander::Next(size_t depth) {
  if (pending_.empty()) return EmitHead();
  const Span span = pending_.back();
  pending_.pop_back();
  const size_t mark = head_.size();
  bool ok;
  const size_t j = FirstExpression(span.begin, span.end);
  if (j == kNone) {
    head_.append(w_.substr(span.begin, span.end - span.begin));
    ok = Next(depth);
  } else if (depth >= mostNesting_) {
    ok = false;
  } else {
    const Brace& br = braces_[j];
    head_.append(w_.substr(span.begin, br.open - span.begin));
    pending_.push_back({br.close + 1, span.end});
    ok = Expression(j, depth + 1);
    pending_.pop_back();
  }
  head_.resize(mark);
  pending_.push_back(span);
  return ok;
}

// Each alternative of one expression, then what is pending after it.
bool BraceExpander::Expression(size_t j, size_t depth) {
  Brace& br = braces_[j];
  if (br.form == Brace::kUnread) {
    const std::string_view inside = w_.substr(br.open + 1, br.close - br.open - 1);
    std::optional<Sequence> seq;
    if (HasUnescapedComma(inside)) {
      br.form = Brace::kList;
    } else if ((seq = ParseSequence(inside))) {
      br.form = Brace::kSequence;
      br.sequence = *seq;
    } else {
      br.form = Brace::kLiteral;
    }
  }
  const size_t mark = head_.size();
  if (br.form == Brace::kLiteral) {  // left as written
    head_.append(w_.substr(br.open, br.close - br.open + 1));
    return Next(depth);
  }
  if (br.form == Brace::kSequence) {
    const Sequence seq = br.sequence;
    for (int64_t v = seq.first;;) {
      seq.Format(v, head_);
      if (!Next(depth)) return false;
      head_.resize(mark);
      const __int128 after = static_cast<__int128>(v) + seq.step;
      if (after < INT64_MIN || after > INT64_MAX) break;
      v = static_cast<int64_t>(after);
      if ((seq.step < 0 && v < seq.last) || (seq.step > 0 && v > seq.last)) break;
    }
    return true;
  }
  // The parts between the commas at this expression's own level; a brace
  // inside is matched inside, and passed over whole.
  const size_t close = br.close;
  size_t from = br.open + 1;
  size_t nested = j + 1;
  for (size_t k = from; k <= close; ++k) {
    if (k < close && nested < braces_.size() && braces_[nested].open == k) {
      k = braces_[nested].close;
      nested = BraceFrom(k);
      continue;
    }
    if (k < close && !(active_[k] && w_[k] == ',')) continue;
    pending_.push_back({from, k});
    const bool ok = Next(depth);
    pending_.pop_back();
    if (!ok) return false;
    from = k + 1;
  }
  return true;
}

bool BraceExpander::EmitHead() {
  bytes_ += head_.size() + 1;
  if (bytes_ > mostBytes_) return false;
  (*emit_)(head_);
  return true;
}

}  // namespace quarn::policy
