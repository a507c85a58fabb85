#include "policy/pattern_screen.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/text.h"

namespace quarn::policy {

namespace {

// Escapes accepted outside a class (besides escaped punctuation).
bool IsPlainEscapeLetter(char c) { return std::strchr("sSdDwWbBnt", c) != nullptr; }
// Escapes inside a class that stand for a set of characters: never a range end.
bool IsClassSetEscapeLetter(char c) { return std::strchr("sSdDwW", c) != nullptr; }
// Punctuation that may be escaped anywhere to stand for itself.
bool IsEscapablePunct(char c) {
  return std::strchr(".\\-/()[]{}*+?|^$ #:=!<>,'\"@%&~`;", c) != nullptr;
}

// The engine's named ASCII classes, written [:name:] or [:^name:] inside a class.
bool IsNamedClass(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "alnum", "alpha", "ascii", "blank", "cntrl", "digit", "graph",
      "lower", "print", "punct", "space", "upper", "word",  "xdigit"};
  if (!name.empty() && name[0] == '^') name.remove_prefix(1);
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  return false;
}

// One character of a class at p[*i]: a plain byte, or an escape standing for
// one character. Sets *c to it and moves *i past it.
bool ClassChar(std::string_view p, size_t* i, int* c) {
  if (p[*i] != '\\') {
    *c = static_cast<unsigned char>(p[(*i)++]);
    return true;
  }
  if (*i + 1 >= p.size()) return false;
  char e = p[*i + 1];
  if (e == 'n') {
    *c = '\n';
  } else if (e == 't') {
    *c = '\t';
  } else if (IsEscapablePunct(e)) {
    *c = static_cast<unsigned char>(e);
  } else {
    return false;
  }
  *i += 2;
  return true;
}

// Parses a class at p[i] == '[' item by item as the engine does; on success
// sets *end past the closing ']'.
//
// The body starts after the '[' and an optional '^'; a ']' in its first place
// is a member. Each item is a named class, a set escape (\d, \s, ...) or a
// character; a character followed by '-' and anything but the closing ']'
// is the lower end of a range whose upper end is the next character (plain or
// escaped). Any other '-' is a character of its own, which may itself open a
// range ("[--/]"). An escaped bracket is an ordinary character here:
// "[a\[-A]" holds the range from '[' down to 'A', which the engine refuses.
bool PlainClass(std::string_view p, size_t i, size_t* end) {
  const size_t n = p.size();
  ++i;  // '['
  if (i < n && p[i] == '^') ++i;
  bool first = true;
  while (i < n && (p[i] != ']' || first)) {
    first = false;
    if (p[i] == '[' && n - i > 2 && p[i + 1] == ':') {
      // The engine takes everything up to the next ":]" of the whole pattern
      // as the name, and refuses an unknown one. Without a ":]" the '[' would
      // be a member; that rare shape is left to the engine.
      size_t close = p.find(":]", i + 2);
      if (close == std::string_view::npos || !IsNamedClass(p.substr(i + 2, close - i - 2))) {
        return false;
      }
      i = close + 2;
      continue;
    }
    if (p[i] == '\\' && i + 1 < n && IsClassSetEscapeLetter(p[i + 1])) {
      i += 2;
      continue;
    }
    int lo = 0;
    if (!ClassChar(p, &i, &lo)) return false;
    if (n - i >= 2 && p[i] == '-' && p[i + 1] != ']') {
      ++i;
      int hi = 0;
      if (!ClassChar(p, &i, &hi) || hi < lo) return false;
    }
  }
  if (i >= n) return false;  // unterminated
  *end = i + 1;
  return true;
}

// True when a flag group anywhere in `p` turns on case folding, under which
// a literal also matches other spellings (some outside ASCII).
bool FoldsCase(std::string_view p) {
  for (size_t at = p.find("(?"); at != std::string_view::npos; at = p.find("(?", at + 2)) {
    for (size_t k = at + 2; k < p.size() && std::strchr("imsU", p[k]) != nullptr; ++k) {
      if (p[k] == 'i') return true;
    }
  }
  return false;
}

// What a part of a pattern tells: texts of which every match of the part
// holds one; none when nothing can be told.
struct Literals {
  std::vector<std::string> anyOf;
  size_t shortest = 0;  // length of the shortest text
};

// Whether texts with this shortest length and count beat `b`: the longest
// shortest text rules out most, then the fewest texts cost least.
bool Beats(size_t shortest, size_t count, const Literals& b) {
  if (b.anyOf.empty()) return true;
  return shortest != b.shortest ? shortest > b.shortest : count < b.anyOf.size();
}

// Drops every text that holds another one: text holding it holds the other.
void Minimize(std::vector<std::string>* texts) {
  std::sort(texts->begin(), texts->end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  size_t kept = 0;
  for (size_t i = 0; i < texts->size(); ++i) {
    bool held = false;
    for (size_t k = 0; k < kept && !held; ++k) {
      held = (*texts)[i].find((*texts)[k]) != std::string::npos;
    }
    if (!held && kept++ != i) (*texts)[kept - 1] = std::move((*texts)[i]);
  }
  texts->resize(kept);
}

// Reads a plain pattern once, from left to right, group by group.
class LiteralFinder {
 public:
  LiteralFinder(std::string_view p, bool fold) : p_(p), fold_(fold) {}

  // The alternatives from here up to the enclosing group's ')' or the end.
  Literals Alternation() {
    Literals out;
    bool known = true;
    for (;;) {
      Literals alt = Concatenation();
      known = known && !alt.anyOf.empty();
      if (known) {
        for (std::string& t : alt.anyOf) out.anyOf.push_back(std::move(t));
        if (out.anyOf.size() > 4 * kMaxRequiredLiterals) {
          Minimize(&out.anyOf);
          known = out.anyOf.size() <= kMaxRequiredLiterals;
        }
      }
      if (i_ >= p_.size() || p_[i_] != '|') break;
      ++i_;
    }
    if (known) Minimize(&out.anyOf);
    if (!known || out.anyOf.size() > kMaxRequiredLiterals) return {};
    out.shortest = out.anyOf.front().size();  // sorted by length
    return out;
  }

 private:
  // One alternative: its best run of literal bytes or group.
  Literals Concatenation() {
    Literals best;        // the best group so far, unless
    std::string bestRun;  // a run beat it
    auto beatsBest = [&](size_t shortest, size_t count) {
      return bestRun.empty() ? Beats(shortest, count, best) : shortest > bestRun.size();
    };
    std::string run;
    auto endRun = [&] {
      if (!run.empty() && beatsBest(run.size(), 1)) bestRun = run;
      run.clear();
    };
    while (i_ < p_.size() && p_[i_] != '|' && p_[i_] != ')') {
      const char c = p_[i_];
      if (c == '(') {
        endRun();
        if (OpenGroup()) {
          Literals group = Alternation();
          ++i_;  // ')'
          const char q = Quantifier();
          if (q != '*' && q != '?' && !group.anyOf.empty() &&
              beatsBest(group.shortest, group.anyOf.size())) {
            best = std::move(group);
            bestRun.clear();
          }
        }
        continue;
      }
      if (c == '[' || c == '.' || c == '^' || c == '$' ||
          (c == '\\' && IsPlainEscapeLetter(p_[i_ + 1]))) {
        endRun();
        if (c == '[') {
          PlainClass(p_, i_, &i_);
        } else {
          i_ += c == '\\' ? 2 : 1;
        }
        Quantifier();
        continue;
      }
      const char literal = c == '\\' ? p_[i_ + 1] : c;  // escaped punctuation stands for itself
      i_ += c == '\\' ? 2 : 1;
      const char q = Quantifier();
      if (q == '*' || q == '?') {
        endRun();  // the byte may be absent
        continue;
      }
      run.push_back(fold_ ? text::FoldASCII(literal) : literal);
      if (q == '+') endRun();  // present at least once, but not next to what follows
    }
    endRun();
    if (bestRun.empty()) return best;
    const size_t size = bestRun.size();
    return {{std::move(bestRun)}, size};
  }

  // At a '(': moves past the group's opening. False for a flag group
  // "(?flags)", which sets flags for the rest and matches nothing.
  bool OpenGroup() {
    ++i_;
    if (i_ >= p_.size() || p_[i_] != '?') return true;
    ++i_;
    while (p_[i_] != ':' && p_[i_] != ')') ++i_;
    return p_[i_++] == ':';
  }

  // Moves past a quantifier (and its lazy '?') and returns it; 0 for none.
  char Quantifier() {
    if (i_ >= p_.size() || (p_[i_] != '*' && p_[i_] != '+' && p_[i_] != '?')) return 0;
    const char q = p_[i_++];
    if (i_ < p_.size() && p_[i_] == '?') ++i_;
    return q;
  }

  std::string_view p_;
  bool fold_;
  size_t i_ = 0;
};

}  // namespace

bool RequiredLiterals::MayMatch(std::string_view s) const {
  if (anyOf.empty()) return true;
  if (foldCase && (s.find("\xE2\x84\xAA") != std::string_view::npos ||  // KELVIN SIGN
                   s.find("\xC5\xBF") != std::string_view::npos)) {     // LONG S
    return true;
  }
  for (const std::string& t : anyOf) {
    if (foldCase ? text::ContainsFoldASCII(s, t) : s.find(t) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

RequiredLiterals FindRequiredLiterals(std::string_view pattern) {
  const bool fold = FoldsCase(pattern);
  return {LiteralFinder(pattern, fold).Alternation().anyOf, fold};
}

bool IsPlainPattern(std::string_view p) {
  if (p.size() > kMaxPlainPatternBytes) return false;
  for (char c : p) {
    if (c < 0x20 || c > 0x7e) return false;  // control or non-ASCII: leave to the engine
  }
  // quantifiable: the last item can take * + ?; lazyOk: the last item is a
  // quantifier that can still take one lazy '?'.
  bool quantifiable = false;
  bool lazyOk = false;
  int depth = 0;
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    switch (c) {
      case '*':
      case '+':
      case '?':
        if (quantifiable) {
          quantifiable = false;
          lazyOk = true;
        } else if (c == '?' && lazyOk) {
          lazyOk = false;
        } else {
          return false;
        }
        ++i;
        continue;
      case '(':
        if (++depth > kMaxPlainPatternDepth) return false;
        if (i + 1 < p.size() && p[i + 1] == '?') {
          // (?:  or a flag group (?flags) / (?flags:
          size_t j = i + 2;
          if (j < p.size() && p[j] == ':') {
            i = j + 1;
          } else {
            size_t k = j;
            bool seen[128] = {};
            while (k < p.size() && std::strchr("imsU", p[k]) != nullptr) {
              if (seen[static_cast<unsigned char>(p[k])]) return false;
              seen[static_cast<unsigned char>(p[k])] = true;
              ++k;
            }
            if (k == j || k >= p.size()) return false;
            if (p[k] == ')') {
              --depth;  // flags for the rest of the enclosing group
            } else if (p[k] != ':') {
              return false;
            }
            i = k + 1;
          }
        } else {
          ++i;
        }
        quantifiable = false;
        lazyOk = false;
        continue;
      case ')':
        if (--depth < 0) return false;
        quantifiable = true;
        lazyOk = false;
        ++i;
        continue;
      case '|':
      case '^':
      case '$':
        quantifiable = false;
        lazyOk = false;
        ++i;
        continue;
      case '[': {
        size_t end;
        if (!PlainClass(p, i, &end)) return false;
        i = end;
        quantifiable = true;
        lazyOk = false;
        continue;
      }
      case '\\': {
        if (i + 1 >= p.size()) return false;
        char e = p[i + 1];
        if (e == 'b' || e == 'B') {
          quantifiable = false;
        } else if (IsPlainEscapeLetter(e) || IsEscapablePunct(e)) {
          quantifiable = true;
        } else {
          return false;
        }
        lazyOk = false;
        i += 2;
        continue;
      }
      case '{':
      case '}':
      case ']':
        return false;  // counted repetition or a bare bracket: leave to the engine
      default:
        quantifiable = true;
        lazyOk = false;
        ++i;
        continue;
    }
  }
  return depth == 0;
}

}  // namespace quarn::policy
