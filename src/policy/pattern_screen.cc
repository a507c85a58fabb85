#include "policy/pattern_screen.h"

#include <cstring>

namespace quarn::policy {

namespace {

// Escapes accepted outside a class (besides escaped punctuation).
bool IsPlainEscapeLetter(char c) { return std::strchr("sSdDwWbBnt", c) != nullptr; }
// Escapes accepted inside a class (besides escaped punctuation).
bool IsPlainClassEscapeLetter(char c) { return std::strchr("sSdDwWnt", c) != nullptr; }
// Punctuation that may be escaped anywhere to stand for itself.
bool IsEscapablePunct(char c) {
  return std::strchr(".\\-/()[]{}*+?|^$ #:=!<>,'\"@%&~`;", c) != nullptr;
}

// Parses a class at p[i] == '['; on success sets *end past the ']'.
bool PlainClass(std::string_view p, size_t i, size_t* end) {
  ++i;
  if (i < p.size() && p[i] == '^') ++i;
  bool first = true;
  int prev = -1;  // last single character, for ranges
  while (i < p.size()) {
    char c = p[i];
    if (c == ']' && !first) {
      *end = i + 1;
      return true;
    }
    first = false;
    if (c == '[') return false;  // [:alpha:] and friends: leave to the engine
    if (c == '\\') {
      if (i + 1 >= p.size()) return false;
      char e = p[i + 1];
      if (IsPlainClassEscapeLetter(e)) {
        prev = -1;
      } else if (IsEscapablePunct(e)) {
        prev = -1;  // no ranges from escapes
      } else {
        return false;
      }
      i += 2;
      continue;
    }
    if (c == '-') {
      // A literal dash only right after the opener or right before ']'.
      bool at_start = (p[i - 1] == '[') || (p[i - 1] == '^' && p[i - 2] == '[');
      bool at_end = i + 1 < p.size() && p[i + 1] == ']';
      if (at_start || at_end) {
        prev = '-';
        ++i;
        continue;
      }
      // A range between two plain characters, in order.
      if (prev < 0 || i + 1 >= p.size()) return false;
      char hi = p[i + 1];
      if (hi == '\\' || hi == '[' || hi == ']' || hi == '-') return false;
      if (static_cast<unsigned char>(hi) < prev) return false;
      prev = -1;
      i += 2;
      continue;
    }
    prev = static_cast<unsigned char>(c);
    ++i;
  }
  return false;  // unterminated
}

// Sets *end past the group opened at p[i] == '(' of a plain pattern.
bool SkipGroup(std::string_view p, size_t i, size_t* end) {
  int depth = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '[') {
      if (!PlainClass(p, i, &i)) return false;
    } else {
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) {
        *end = i + 1;
        return true;
      }
      ++i;
    }
  }
  return false;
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

}  // namespace

std::string RequiredLiteral(std::string_view p) {
  if (FoldsCase(p)) return "";
  std::string best, run;
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    switch (c) {
      case '|':
        return "";
      case '(':
      case '[':
        // Nothing inside a group or class is taken, nor anything it repeats.
        end_run();
        if (!(c == '(' ? SkipGroup(p, i, &i) : PlainClass(p, i, &i))) return "";
        continue;
      case '*':
      case '?':
        // The item before may be absent: a literal byte leaves the run.
        if (!run.empty()) run.pop_back();
        end_run();
        ++i;
        continue;
      case '+':
        end_run();  // present at least once, but not next to what follows
        ++i;
        continue;
      case '.':
      case '^':
      case '$':
        end_run();
        ++i;
        continue;
      case '\\':
        if (i + 1 >= p.size()) return "";
        if (IsPlainEscapeLetter(p[i + 1])) {
          end_run();
        } else {
          run.push_back(p[i + 1]);
        }
        i += 2;
        continue;
      default:
        run.push_back(c);
        ++i;
        continue;
    }
  }
  end_run();
  return best;
}

bool IsPlainPattern(std::string_view p) {
  if (p.size() > kMaxPlainPatternBytes) return false;
  for (char c : p) {
    if (c < 0x20 || c > 0x7e) return false;  // control or non-ASCII: leave to the engine
  }
  // quantifiable: the last item can take * + ?; lazy_ok: the last item is a
  // quantifier that can still take one lazy '?'.
  bool quantifiable = false;
  bool lazy_ok = false;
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
          lazy_ok = true;
        } else if (c == '?' && lazy_ok) {
          lazy_ok = false;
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
        lazy_ok = false;
        continue;
      case ')':
        if (--depth < 0) return false;
        quantifiable = true;
        lazy_ok = false;
        ++i;
        continue;
      case '|':
      case '^':
      case '$':
        quantifiable = false;
        lazy_ok = false;
        ++i;
        continue;
      case '[': {
        size_t end;
        if (!PlainClass(p, i, &end)) return false;
        i = end;
        quantifiable = true;
        lazy_ok = false;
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
        lazy_ok = false;
        i += 2;
        continue;
      }
      case '{':
      case '}':
      case ']':
        return false;  // counted repetition or a bare bracket: leave to the engine
      default:
        quantifiable = true;
        lazy_ok = false;
        ++i;
        continue;
    }
  }
  return depth == 0;
}

}  // namespace quarn::policy
