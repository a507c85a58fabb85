#include "base/regex.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/text.h"

namespace quarn {

namespace {

constexpr int64_t kUserMaxMem = int64_t{64} << 20;

// Empty text must still have a non-null data pointer: RE2 marks groups that
// did not participate with a null data pointer.
const char kEmpty[] = "";

// Width of the UTF-8 sequence at s[i]: 1 for an invalid byte, 0 at the end of s.
int RuneWidth(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  int w;
  text::DecodeRune(s, i, &w);
  return w;
}

// Rewrites a charter pattern into RE2's syntax: "(?<name" becomes "(?P<name"
// outside escapes, \Q...\E and character classes. "\C" (any byte) outside a
// class is refused: a pattern matches runes, never part of one.
Status Translate(std::string_view p, std::string* out) {
  out->clear();
  out->reserve(p.size() + 8);
  size_t n = p.size();
  size_t i = 0;
  while (i < n) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= n) {  // trailing backslash: the engine reports it
        out->push_back(c);
        ++i;
        continue;
      }
      char d = p[i + 1];
      if (d == 'C') return Error("invalid escape sequence: \\C");
      if (d == 'Q') {
        size_t end = p.find("\\E", i + 2);
        size_t stop = end == std::string_view::npos ? n : end + 2;
        out->append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      out->append(p.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '[') {
      size_t start = i++;
      if (i < n && p[i] == '^') ++i;
      if (i < n && p[i] == ']') ++i;  // a leading ']' is literal
      while (i < n && p[i] != ']') {
        if (p[i] == '\\' && i + 1 < n) {
          i += 2;
          continue;
        }
        if (p[i] == '[' && i + 1 < n && p[i + 1] == ':') {
          size_t end = p.find(":]", i + 2);
          if (end != std::string_view::npos) {
            i = end + 2;
            continue;
          }
        }
        ++i;
      }
      if (i < n) ++i;  // the closing ']'
      out->append(p.substr(start, i - start));
      continue;
    }
    if (c == '(' && i + 3 < n && p[i + 1] == '?' && p[i + 2] == '<' && text::IsNameChar(p[i + 3])) {
      out->append("(?P<");
      i += 3;
      continue;
    }
    out->push_back(c);
    ++i;
  }
  return Status::OK();
}

RE2::Options UserOptions(int64_t maxMem) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(maxMem);
  return o;
}

// The text a search runs over. Text with invalid UTF-8 is matched on a copy
// in which each invalid byte is U+FFFD (EF BF BD), so that ".", "[^a]" and
// the like match it as one character; offsets into the copy map back to the
// original, one invalid byte for the three bytes of its replacement.
class Subject {
 public:
  explicit Subject(std::string_view text) : orig_(text.data() ? text : std::string_view(kEmpty, 0)) {
    size_t i = 0;
    size_t n = orig_.size();
    while (i < n) {
      if (static_cast<unsigned char>(orig_[i]) < 0x80) {
        ++i;
        continue;
      }
      int w = RuneWidth(orig_, i);
      if (w == 1) break;
      i += w;
    }
    if (i == n) {
      view_ = orig_;
      return;
    }
    copy_.reserve(n + 16);
    copy_.append(orig_.substr(0, i));
    while (i < n) {
      int w = RuneWidth(orig_, i);
      bool invalid = w == 1 && static_cast<unsigned char>(orig_[i]) >= 0x80;
      if (invalid) {
        copy_.append("\xEF\xBF\xBD");
        copyEnd_.push_back(copy_.size());
      } else {
        copy_.append(orig_.substr(i, w));
      }
      i += w;
    }
    view_ = copy_;
  }

  std::string_view view() const { return view_; }
  std::string_view orig() const { return orig_; }

  // Offset in the original text of offset `c` in view().
  size_t ToOrig(size_t c) const {
    if (copyEnd_.empty()) return c;
    size_t k = std::upper_bound(copyEnd_.begin(), copyEnd_.end(), c) - copyEnd_.begin();
    if (k < copyEnd_.size() && c > copyEnd_[k] - 3) {
      // Inside a replacement character: count its byte as passed.
      return copyEnd_[k] - 3 - 2 * k + 1;
    }
    return c - 2 * k;
  }
  size_t Offset(const re2::StringPiece& sp) const { return sp.data() - view_.data(); }
  // The original bytes of a piece of view(); nullopt for a group that did
  // not participate.
  std::optional<std::string_view> Orig(const re2::StringPiece& sp) const {
    if (sp.data() == nullptr) return std::nullopt;
    size_t b = ToOrig(Offset(sp));
    size_t e = ToOrig(Offset(sp) + sp.size());
    return orig_.substr(b, e - b);
  }

 private:
  std::string_view orig_;
  std::string copy_;
  std::vector<size_t> copyEnd_;  // end offsets in copy_ of each replacement
  std::string_view view_;
};

// The matches of `re` from left to right; `deliver` gets each accepted match
// (a piece of the view). After an empty match the search moves on one
// character; an empty match right after the previous match is not accepted.
// Stops after n matches (n < 0: no limit).
template <class F>
void ForEachMatch(const RE2& re, const Subject& s, int n, F deliver) {
  std::string_view text = s.view();
  size_t end = text.size();
  re2::StringPiece match;
  size_t pos = 0;
  size_t prevEnd = 0;
  bool havePrev = false;
  int count = 0;
  while ((n < 0 || count < n) && pos <= end) {
    if (!re.Match(text, pos, end, RE2::UNANCHORED, &match, 1)) break;
    size_t ms = s.Offset(match);
    size_t me = ms + match.size();
    bool accept = true;
    if (me == pos) {
      if (havePrev && ms == prevEnd) accept = false;
      int w = RuneWidth(text, pos);
      pos += w > 0 ? w : 1;
    } else {
      pos = me;
    }
    prevEnd = me;
    havePrev = true;
    if (accept) {
      deliver(match);
      ++count;
    }
  }
}

// `textIn` with its matches replaced, the matches ForEachMatch accepts; `repl`
// appends the replacement for a match (nsub pieces of the view) to the output.
template <class F>
std::string ReplaceLoop(const RE2& re, std::string_view textIn, int nsub, F repl) {
  Subject s(textIn);
  std::string_view text = s.view();
  std::string_view orig = s.orig();
  size_t end = text.size();
  std::vector<re2::StringPiece> sub(nsub);
  std::string out;
  size_t lastEnd = 0;  // in the view
  size_t search = 0;
  while (search <= end) {
    if (!re.Match(text, search, end, RE2::UNANCHORED, sub.data(), nsub)) break;
    size_t ms = s.Offset(sub[0]);
    size_t me = ms + sub[0].size();
    size_t ob = s.ToOrig(lastEnd);
    out.append(orig.substr(ob, s.ToOrig(ms) - ob));
    if (me > lastEnd || ms == 0) repl(s, sub.data(), &out);
    lastEnd = me;
    size_t w = RuneWidth(text, search);
    if (search + w > me) {
      search += w;
    } else if (search + 1 > me) {
      ++search;
    } else {
      search = me;
    }
  }
  out.append(orig.substr(s.ToOrig(lastEnd)));
  return out;
}

// Length of the run of Unicode letters, decimal digits and '_' at the start
// of s: the group name a "$" in a template stands for.
size_t NameRun(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && text::IsNameChar(s[i])) ++i;
  if (i == s.size() || static_cast<unsigned char>(s[i]) < 0x80) return i;
  static const RE2* const kRun = new RE2("[\\pL\\p{Nd}_]*");
  re2::StringPiece m;
  if (!kRun->Match(s, i, s.size(), RE2::ANCHOR_START, &m, 1)) return i;
  return i + m.size();
}

}  // namespace

Regex::Regex(std::string pattern, std::unique_ptr<re2::RE2> re)
    : pattern_(std::move(pattern)), re_(std::move(re)) {
  names_.assign(1 + re_->NumberOfCapturingGroups(), std::string());
  for (const auto& [index, name] : re_->CapturingGroupNames()) {
    if (index >= 0 && static_cast<size_t>(index) < names_.size()) names_[index] = name;
  }
}

Regex::~Regex() = default;

Result<std::shared_ptr<const Regex>> Regex::Compile(std::string_view pattern) {
  std::string translated;
  Status st = Translate(pattern, &translated);
  if (!st.ok()) return st.error();
  auto re = std::make_unique<RE2>(translated, UserOptions(kUserMaxMem));
  if (!re->ok()) return Error(re->error());
  return std::shared_ptr<const Regex>(new Regex(std::string(pattern), std::move(re)));
}

std::shared_ptr<const Regex> Regex::MustCompile(std::string_view pattern) {
  auto r = Compile(pattern);
  if (!r.ok()) {
    std::string msg = "regexp: Compile(`" + std::string(pattern) + "`): " + r.error().message() + "\n";
    fwrite(msg.data(), 1, msg.size(), stderr);
    std::abort();
  }
  return std::move(r).value();
}

bool GuardedRegex::MayMatch(std::string_view text) const {
  return needles_.empty() || text::ContainsAnyFoldASCII(text, needles_);
}

const Regex& GuardedRegex::Get() const {
  std::call_once(once_, [this] { re_ = Regex::MustCompile(pattern_); });
  return *re_;
}

bool Regex::Match(std::string_view text) const {
  Subject s(text);
  return re_->Match(s.view(), 0, s.view().size(), RE2::UNANCHORED, nullptr, 0);
}

std::vector<std::string_view> Regex::FindAll(std::string_view text, int n) const {
  Subject s(text);
  std::vector<std::string_view> out;
  ForEachMatch(*re_, s, n, [&](const re2::StringPiece& m) { out.push_back(*s.Orig(m)); });
  return out;
}

void Regex::Expand(std::string* dst, std::string_view tmpl,
                   const std::vector<std::optional<std::string_view>>& groups) const {
  while (!tmpl.empty()) {
    size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    dst->append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      dst->push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    // The name: ${name} or $name, the longest run of letters, digits and '_'.
    std::string_view rest = tmpl;
    bool brace = !rest.empty() && rest[0] == '{';
    if (brace) rest.remove_prefix(1);
    size_t len = NameRun(rest);
    if (len == 0 || (brace && (len >= rest.size() || rest[len] != '}'))) {
      dst->push_back('$');  // malformed: the '$' is literal
      continue;
    }
    std::string_view name = rest.substr(0, len);
    tmpl = rest.substr(len + (brace ? 1 : 0));
    // An all-digit name without a leading zero is a group number.
    long num = 0;
    for (char c : name) {
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    if (name[0] == '0' && name.size() > 1) num = -1;
    if (num >= 0) {
      if (static_cast<size_t>(num) < groups.size() && groups[num]) dst->append(*groups[num]);
    } else {
      for (size_t i = 0; i < names_.size() && i < groups.size(); ++i) {
        if (names_[i] == name && groups[i]) {
          dst->append(*groups[i]);
          break;
        }
      }
    }
  }
  dst->append(tmpl);
}

std::string Regex::ReplaceAll(std::string_view text, std::string_view tmpl) const {
  if (tmpl.find('$') == std::string_view::npos) {
    return ReplaceLoop(*re_, text, 1,
                       [&](const Subject&, const re2::StringPiece*, std::string* out) {
                         out->append(tmpl);
                       });
  }
  int nsub = 1 + re_->NumberOfCapturingGroups();
  std::vector<std::optional<std::string_view>> groups(nsub);
  return ReplaceLoop(*re_, text, nsub,
                     [&](const Subject& s, const re2::StringPiece* sub, std::string* out) {
                       for (int i = 0; i < nsub; ++i) groups[i] = s.Orig(sub[i]);
                       Expand(out, tmpl, groups);
                     });
}

std::string Regex::ReplaceAllFunc(std::string_view text,
                                  const std::function<std::string(std::string_view)>& fn) const {
  return ReplaceLoop(*re_, text, 1, [&](const Subject& s, const re2::StringPiece* sub, std::string* out) {
    out->append(fn(*s.Orig(sub[0])));
  });
}

std::vector<std::string> Regex::Split(std::string_view text, int n) const {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (!pattern_.empty() && text.empty()) {
    out.emplace_back();
    return out;
  }
  Subject s(text);
  std::string_view orig = s.orig();
  size_t beg = 0;
  size_t end = 0;
  bool stop = false;
  ForEachMatch(*re_, s, n, [&](const re2::StringPiece& m) {
    if (stop) return;
    if (n > 0 && out.size() == static_cast<size_t>(n - 1)) {
      stop = true;
      return;
    }
    size_t ms = s.ToOrig(s.Offset(m));
    size_t me = s.ToOrig(s.Offset(m) + m.size());
    end = ms;
    if (me != 0) out.emplace_back(orig.substr(beg, end - beg));
    beg = me;
  });
  if (end != orig.size()) out.emplace_back(orig.substr(beg));
  return out;
}

}  // namespace quarn
