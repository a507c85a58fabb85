/*
 * Parses JSON text into a tree of Value nodes, looks up and binds members into typed fields with
 * Go-worded type errors, and writes JSON back out. Parser reads one value in a loop, keeping a
 * stack of open containers instead of recursing, and records each node's source text in raw.
 * Value's copy constructor and destructor also walk the tree with explicit work lists, so deep
 * trees never grow the call stack. The Bind functions apply every member whose key matches a
 * field, exactly or case-folded, in source order. On output, AppendString, Compact and Indent
 * rewrite text byte by byte, with StringScan tracking string literals; Writer places commas from a
 * per-container stack; and WalkGeneric renders a Value with sorted map keys, either as JSON or in
 * a map[...] style.
 */
#include "base/json.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "base/text.h"

namespace quarn::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

using text::HexValue;
using text::IsDigit;

// These are the four whitespace bytes JSON allows between tokens; vertical tab and form feed are
// not skipped.
bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Follows the string literals of a JSON text, one byte at a time.
class StringScan {
 public:
  // Takes the next byte: true when it lies inside a string literal, closing
  // quote included (an opening quote lies outside and opens one).
  bool Inside(char c) {
    if (!inString_) {
      inString_ = c == '"';
      return false;
    }
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      inString_ = false;
    }
    return true;
  }

 private:
  bool inString_ = false;
  // Set by a backslash and cleared by the very next byte, whatever that byte is.
  bool escaped_ = false;
};

// A byte as syntax errors quote it: 'x', '\n', '\u00e9'.
std::string QuoteChar(unsigned char c) {
  // Both quote bytes are special-cased so the result reads in 'x' form: a single quote is
  // backslash-escaped and a double quote is shown bare.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  // Any other byte is appended as the code point of that value and quoted, and the first and last
  // bytes of text::Quote's result are replaced by single quotes.
  text::AppendRune(&rune, c);
  std::string q = text::Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Reads one value. Errors at the end of the input are flagged separately
// because the two entry points word them differently.
class Parser {
 public:
  // The text is held as a view, so it must outlive the parser.
  Parser(std::string_view s, size_t maxDepth) : s_(s), maxDepth_(maxDepth) {}

  bool ParseValue(Value* root);
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpaceByte(s_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }

  // pos_ is the index of the next unread byte. After ParseValue fails, callers read eof_ when
  // input ran out and msg_ otherwise.
  size_t pos_ = 0;
  bool eof_ = false;
  std::string msg_;

 private:
  // Marks input that ran out mid-value without setting a message, so that each entry point can
  // word it in its own way.
  bool Eof() {
    eof_ = true;
    return false;
  }
  bool Fail(std::string msg) {
    msg_ = std::move(msg);
    return false;
  }
  // Quotes the byte at pos_, so callers move pos_ onto the offending byte before calling.
  bool FailAt(std::string_view context) {
    return Fail("invalid character " + QuoteChar(static_cast<unsigned char>(s_[pos_])) + " " +
                std::string(context));
  }

  bool ParseString(std::string* out);
  bool ParseEscape(std::string* out);
  bool ParseNumber(Value* v);
  bool ParseLiteral(std::string_view word, Value* v);
  // After '{' or ',' in an object: a key, ':' and room for its value.
  bool BeginMember(Value* obj, Value** slot);

  std::string_view s_;
  size_t maxDepth_;  // containers open at once
};

// Copies unescaped bytes in runs: run marks the first byte not yet appended, and each escape,
// invalid byte or closing quote flushes s_[run, i) before it is handled. On success pos_ sits just
// past the closing quote; a missing closing quote is reported as end of input.
bool Parser::ParseString(std::string* out) {
  // s_[pos_] is the opening quote.
  size_t i = pos_ + 1;
  size_t run = i;
  const size_t n = s_.size();
  while (true) {
    if (i >= n) return Eof();
    unsigned char c = static_cast<unsigned char>(s_[i]);
    if (c == '"') {
      out->append(s_.data() + run, i - run);
      pos_ = i + 1;
      return true;
    }
    if (c == '\\') {
      out->append(s_.data() + run, i - run);
      pos_ = i;
      if (!ParseEscape(out)) return false;
      i = run = pos_;
      continue;
    }
    // Raw control bytes below 0x20 are rejected inside a literal; they must be written as escapes.
    if (c < 0x20) {
      pos_ = i;
      return FailAt("in string literal");
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    int w;
    char32_t r = text::DecodeRune(s_, i, &w);
    // A one-byte replacement result marks an invalid byte: the run is flushed, three bytes are
    // appended in its place, and the run restarts after it. A well-formed multibyte rune stays in
    // the run and is copied as written.
    if (r == text::kReplacementChar && w == 1) {
      out->append(s_.data() + run, i - run);
      out->append("\xEF\xBF\xBD");
      run = i + 1;
    }
    i += w;
  }
}

// Reads four hex digits at s_[i..]; -1 when they are not all there and hex.
int ReadU4(std::string_view s, size_t i) {
  // The range check comes first so the loop never reads past the view. Worked: "00e9" yields 233,
  // while "00g9" or a view with only three bytes left yields -1.
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int h = HexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool Parser::ParseEscape(std::string* out) {
  // s_[pos_] is the backslash.
  const size_t n = s_.size();
  if (pos_ + 1 >= n) return Eof();
  char e = s_[pos_ + 1];
  switch (e) {
    case '"': case '\\': case '/': out->push_back(e); pos_ += 2; return true;
    case 'b': out->push_back('\b'); pos_ += 2; return true;
    case 'f': out->push_back('\f'); pos_ += 2; return true;
    case 'n': out->push_back('\n'); pos_ += 2; return true;
    case 'r': out->push_back('\r'); pos_ += 2; return true;
    case 't': out->push_back('\t'); pos_ += 2; return true;
    case 'u': break;
    default:
      // Steps onto the byte after the backslash so the message quotes it, e.g. 'x' for \x.
      ++pos_;
      return FailAt("in string escape code");
  }
  for (size_t k = pos_ + 2; k < pos_ + 6; ++k) {
    if (k >= n) return Eof();
    if (HexValue(s_[k]) < 0) {
      pos_ = k;
      return FailAt("in \\u hexadecimal character escape");
    }
  }
  // ReadU4 cannot return -1 here because the loop above already checked all four digits.
  char32_t r = static_cast<char32_t>(ReadU4(s_, pos_ + 2));
  pos_ += 6;
  if (r >= 0xD800 && r <= 0xDFFF) {
    // Only a high surrogate followed by an escaped low one makes a pair;
    // anything else is a replacement character and the next escape stands alone.
    int r2 = -1;
    if (pos_ + 1 < n && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') r2 = ReadU4(s_, pos_ + 2);
    if (r < 0xDC00 && r2 >= 0xDC00 && r2 <= 0xDFFF) {
      r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00);
      pos_ += 6;
    } else {
      r = text::kReplacementChar;
    }
  }
  text::AppendRune(out, r);
  return true;
}

// Checks the JSON number grammar without converting; the literal text goes into both raw and str,
// and conversion happens later at bind time. A leading zero ends the integer part, so "012" reads
// as 0 and the caller rejects the following '1' as an unexpected character.
bool Parser::ParseNumber(Value* v) {
  const size_t start = pos_;
  const size_t n = s_.size();
  if (s_[pos_] == '-') {
    ++pos_;
    if (pos_ >= n) return Eof();
  }
  if (s_[pos_] == '0') {
    ++pos_;
  } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
    while (pos_ < n && IsDigit(s_[pos_])) ++pos_;
  } else {
    return FailAt("in numeric literal");
  }
  // A fraction or exponent needs at least one digit: "1." or "1e+" at the end of input report end
  // of input, while "1.x" reports the x.
  if (pos_ < n && s_[pos_] == '.') {
    ++pos_;
    if (pos_ >= n) return Eof();
    if (!IsDigit(s_[pos_])) return FailAt("after decimal point in numeric literal");
    while (pos_ < n && IsDigit(s_[pos_])) ++pos_;
  }
  if (pos_ < n && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ >= n) return Eof();
    if (s_[pos_] == '+' || s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= n) return Eof();
    }
    if (!IsDigit(s_[pos_])) return FailAt("in exponent of numeric literal");
    while (pos_ < n && IsDigit(s_[pos_])) ++pos_;
  }
  v->type = Type::kNumber;
  v->raw = s_.substr(start, pos_ - start);
  v->str.assign(v->raw);
  return true;
}

// The caller has already matched word[0], so comparison starts at word[1]. "tru" at the end of
// input reports end of input, and "trux" reports 'x' expecting 'e'. Nothing here checks the byte
// after the keyword; in "trueX", whoever reads next rejects the X.
bool Parser::ParseLiteral(std::string_view word, Value* v) {
  const size_t start = pos_;
  for (size_t k = 1; k < word.size(); ++k) {
    ++pos_;
    if (pos_ >= s_.size()) return Eof();
    if (s_[pos_] != word[k]) {
      return FailAt("in literal " + std::string(word) + " (expecting " +
                    QuoteChar(static_cast<unsigned char>(word[k])) + ")");
    }
  }
  ++pos_;
  v->raw = s_.substr(start, word.size());
  // Only null, true and false reach this point, so the first letter picks the type.
  if (word[0] == 'n') {
    v->type = Type::kNull;
  } else {
    v->type = Type::kBool;
    v->boolean = word[0] == 't';
  }
  return true;
}

// On success *slot points at the new member's value, which the caller fills next. obj and slot may
// refer to the same pointer, because obj is used before *slot is written. Duplicate keys are kept
// in order.
bool Parser::BeginMember(Value* obj, Value** slot) {
  SkipSpace();
  if (AtEnd()) return Eof();
  if (Peek() != '"') return FailAt("looking for beginning of object key string");
  std::string key;
  if (!ParseString(&key)) return false;
  SkipSpace();
  if (AtEnd()) return Eof();
  if (Peek() != ':') return FailAt("after object key");
  ++pos_;
  // emplace_back may move obj's earlier members, but none of them is still open, so no pointer in
  // the open stack goes stale.
  obj->members.emplace_back(std::move(key), Value());
  *slot = &obj->members.back().second;
  return true;
}

// Fills root with one value and leaves pos_ just past it. Each turn of the outer loop reads the
// start of a value into cur: a scalar is finished at once, while a non-empty container pushes
// itself and points cur at its first child. The inner loop then consumes ',' and closing brackets
// for as many containers as end there, stopping when a new element begins or the outermost
// container closes.
bool Parser::ParseValue(Value* root) {
  // Open containers; each is the last element of its parent, which does not
  // change while the child is open, so the pointers stay valid.
  std::vector<Value*> open;
  // starts[k] is the offset of the opening bracket of open[k]; it sets the container's raw when it
  // closes.
  std::vector<size_t> starts;
  Value* cur = root;
  while (true) {
    // A value begins here.
    SkipSpace();
    if (AtEnd()) return Eof();
    const char c = Peek();
    bool descend = false;
    switch (c) {
      case '{':
      case '[': {
        // With maxDepth_ 2, "[[1]]" parses, while "[[[1]]]" fails at the third bracket.
        if (open.size() >= maxDepth_) return FailAt("exceeded max depth");
        const bool isObj = c == '{';
        cur->type = isObj ? Type::kObject : Type::kArray;
        open.push_back(cur);
        starts.push_back(pos_);
        ++pos_;
        SkipSpace();
        if (AtEnd()) return Eof();
        // The container is already pushed, so the inner loop closes it and sets raw to "{}" or
        // "[]", including any space between.
        if (Peek() == (isObj ? '}' : ']')) break;  // empty: closed below
        if (isObj) {
          if (!BeginMember(cur, &cur)) return false;
        } else {
          cur->items.emplace_back();
          cur = &cur->items.back();
        }
        descend = true;
        break;
      }
      case '"': {
        const size_t start = pos_;
        cur->type = Type::kString;
        if (!ParseString(&cur->str)) return false;
        // raw keeps the literal as written, quotes and escapes included, while str holds the
        // decoded text.
        cur->raw = s_.substr(start, pos_ - start);
        break;
      }
      case 't':
        if (!ParseLiteral("true", cur)) return false;
        break;
      case 'f':
        if (!ParseLiteral("false", cur)) return false;
        break;
      case 'n':
        if (!ParseLiteral("null", cur)) return false;
        break;
      default:
        if (c == '-' || IsDigit(c)) {
          if (!ParseNumber(cur)) return false;
          break;
        }
        return FailAt("looking for beginning of value");
    }
    // cur now points at a fresh first child, which must be parsed before any separator is looked
    // for.
    if (descend) continue;

    // A value ended (or an empty container is about to close): find what comes next.
    while (!open.empty()) {
      Value* top = open.back();
      const bool isObj = top->type == Type::kObject;
      SkipSpace();
      if (AtEnd()) return Eof();
      const char d = Peek();
      if (d == (isObj ? '}' : ']')) {
        ++pos_;
        top->raw = s_.substr(starts.back(), pos_ - starts.back());
        open.pop_back();
        starts.pop_back();
        continue;
      }
      // After ',' the next step expects a key or value, so "[1,]" fails with ']' reported as not
      // beginning a value.
      if (d != ',') return FailAt(isObj ? "after object key:value pair" : "after array element");
      ++pos_;
      if (isObj) {
        if (!BeginMember(top, &cur)) return false;
      } else {
        top->items.emplace_back();
        cur = &top->items.back();
      }
      break;
    }
    // The outermost value is complete; any bytes after it are left to the caller.
    if (open.empty()) return true;
  }
}


// "json: cannot unmarshal <what> into Go struct field .<field> of type <type>",
// or "... into Go value of type <type>" when there is no field.
Error TypeError(std::string_view what, std::string_view goType, std::string_view field) {
  // A given field is prefixed with a dot, as in ".name".
  if (field.empty()) return UnmarshalTypeError(what, goType);
  return UnmarshalTypeError(what, goType, "." + std::string(field));
}

locale_t CLocale() {
  // With this locale, strtod_l reads '.' as the decimal point whatever the process locale is; the
  // function-local static is created once, on first call.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// Rejects non-numbers by naming their kind. It also rejects numbers whose text strtod does not
// fully consume, and numbers that overflow to infinity, such as "1e400". An underflow that returns
// a finite value is accepted.
Result<double> NumberToDouble(const Value& v, std::string_view field) {
  if (v.type != Type::kNumber) return TypeError(TypeName(v.type), "float64", field);
  // Cleared first, because a leftover ERANGE from an earlier call would otherwise reject a valid
  // number.
  errno = 0;
  char* end = nullptr;
  double d = strtod_l(v.str.c_str(), &end, CLocale());
  if (end != v.str.c_str() + v.str.size() || (errno == ERANGE && std::isinf(d))) {
    return TypeError("number " + v.str, "float64", field);
  }
  return d;
}

Result<int64_t> NumberToInt64(const Value& v, std::string_view field) {
  if (v.type != Type::kNumber) return TypeError(TypeName(v.type), "int64", field);
  int64_t out;
  // Any text that text::ParseInt64 rejects is reported quoting the literal, as in "json: cannot
  // unmarshal number <text> into Go value of type int64".
  if (!text::ParseInt64(v.str, &out).ok()) return TypeError("number " + v.str, "int64", field);
  return out;
}

Result<uint64_t> NumberToUint64(const Value& v, std::string_view field) {
  if (v.type != Type::kNumber) return TypeError(TypeName(v.type), "uint64", field);
  uint64_t out;
  if (!text::ParseUint64(v.str, &out).ok()) return TypeError("number " + v.str, "uint64", field);
  return out;
}

// The members of an object as a generic map sees them: sorted by key bytes,
// the last of equal keys kept.
std::vector<std::pair<std::string_view, const Value*>> MapEntries(const Value& obj) {
  // Worked: members b:1, a:2, b:3 sort stably to a:2, b:1, b:3, and the keep pass skips any entry
  // whose successor has the same key, giving a:2, b:3. Stability is what makes the kept entry the
  // last in source order. The pointers refer into obj, so obj must outlive the result.
  std::vector<std::pair<std::string_view, const Value*>> entries;
  entries.reserve(obj.members.size());
  for (const auto& m : obj.members) entries.emplace_back(m.first, &m.second);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t out = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    entries[out++] = entries[i];
  }
  entries.resize(out);
  return entries;
}

double GenericNumber(const Value& v) {
  Result<double> d = NumberToDouble(v, "");
  if (d.ok()) return *d;
  // Reached when the literal overflows a double: its sign picks the infinity. A parsed number's
  // str is never empty.
  return v.str[0] == '-' ? -HUGE_VAL : HUGE_VAL;
}

// Walks a generic value without recursion. `scalar` renders a non-container;
// `open`/`close` bracket containers; `sep` goes between elements; `key`
// renders a map key before its value.
struct GenericStyle {
  // Bracket strings for each container kind and the byte written between elements; map keys are
  // written by the walker's key callback.
  const char* mapOpen;
  const char* mapClose;
  const char* listOpen;
  const char* listClose;
  char sep;
};

// Each frame holds a container and the index of its next child. Each loop turn either closes the
// top container or writes a separator, writes the key for maps, and visits one child, pushing a
// frame when the child is a container. Maps iterate MapEntries, so keys come out sorted with
// duplicates collapsed; arrays iterate items in order.
template <class Scalar, class Key>
void WalkGeneric(const Value& root, std::string* out, const GenericStyle& style, Scalar scalar,
                 Key key) {
  struct Frame {
    const Value* v;
    std::vector<std::pair<std::string_view, const Value*>> entries;  // maps only
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto visit = [&](const Value& v) {
    if (v.type == Type::kObject) {
      out->append(style.mapOpen);
      stack.push_back(Frame{&v, MapEntries(v)});
    } else if (v.type == Type::kArray) {
      out->append(style.listOpen);
      stack.push_back(Frame{&v, {}});
    } else {
      scalar(v);
    }
  };
  visit(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const bool isMap = f.v->type == Type::kObject;
    const size_t size = isMap ? f.entries.size() : f.v->items.size();
    if (f.next == size) {
      out->append(isMap ? style.mapClose : style.listClose);
      stack.pop_back();
      continue;
    }
    // A separator precedes every child except the first, so n children get n-1 separators.
    if (f.next > 0) out->push_back(style.sep);
    const Value* child;
    if (isMap) {
      key(f.entries[f.next].first);
      child = f.entries[f.next].second;
    } else {
      child = &f.v->items[f.next];
    }
    ++f.next;
    visit(*child);  // may grow the stack: f is not used past this point
  }
}

}  // namespace

// --- Value ------------------------------------------------------------------

namespace {

// A value with `v`'s own fields and none of its children.
Value Childless(const Value& v) {
  // Copies scalar fields only, which lets the copy constructor copy node by node without recursing
  // into subtrees.
  Value out;
  out.type = v.type;
  out.boolean = v.boolean;
  out.str = v.str;
  out.raw = v.raw;
  return out;
}

bool HasChildren(const Value& v) { return !v.items.empty() || !v.members.empty(); }

// The value an element of an item or member list holds.
Value& Held(Value& item) { return item; }
// These overloads let Adopt handle item lists and member lists with one template body.
Value& Held(std::pair<std::string, Value>& member) { return member.second; }

// An element of the same kind of list that holds the list `list`.
Value LinkTo(std::vector<Value>* list) {
  // Swaps rather than copies, so nothing is allocated and *list is left empty.
  Value link;
  link.items.swap(*list);
  return link;
}
std::pair<std::string, Value> LinkTo(std::vector<std::pair<std::string, Value>>* list) {
  std::pair<std::string, Value> link;
  link.second.members.swap(*list);
  return link;
}

// Adds the list `children` to the values waiting in `waiting`, a list of the
// same kind, without allocating: `room` moves one value into a list that has
// just given one up, which leaves `children` room for an element that holds
// what `waiting` held. That element goes first, so it is taken last, when
// `waiting` is empty again and simply takes its list back.
template <class List, class Room>
void Adopt(List* waiting, List* children, Room room) {
  // Worked: with waiting = [A] right after a value was popped, and children = [c1, c2, c3], room
  // moves c3 into waiting, giving [A, c3]. Children shrinks to [c1, c2], and a link holding [A,
  // c3] is inserted at the front, giving [L, c1, c2] within the capacity c3 freed. waiting then
  // takes that list, and the source value is left with an empty list.
  if (children->empty()) return;
  // An empty waiting list simply takes the children; no link is needed.
  if (waiting->empty()) {
    waiting->swap(*children);
    return;
  }
  room(std::move(Held(children->back())));
  children->pop_back();
  children->insert(children->begin(), LinkTo(waiting));
  waiting->swap(*children);
}

}  // namespace

Value::Value(const Value& other)
    : type(other.type), boolean(other.boolean), str(other.str), raw(other.raw) {
  // Each list is sized before it is filled, so the copies it holds stay where
  // they are while their own children are copied.
  std::vector<std::pair<const Value*, Value*>> todo{{&other, this}};
  while (!todo.empty()) {
    auto [from, to] = todo.back();
    todo.pop_back();
    // Reserving before the pushes means later pushes to the same list never invalidate the
    // &to->items.back() pointers already queued.
    to->items.reserve(from->items.size());
    for (const Value& item : from->items) {
      to->items.push_back(Childless(item));
      if (HasChildren(item)) todo.emplace_back(&item, &to->items.back());
    }
    to->members.reserve(from->members.size());
    for (const auto& [name, value] : from->members) {
      to->members.emplace_back(name, Childless(value));
      if (HasChildren(value)) todo.emplace_back(&value, &to->members.back().second);
    }
  }
}

Value& Value::operator=(const Value& other) {
  // The full copy is built before anything is moved in, so a copy that throws leaves *this
  // unchanged; self-assignment is skipped.
  if (this != &other) *this = Value(other);
  return *this;
}

Value::~Value() {
  // A value with no children has nothing to release here, so the work lists are skipped.
  if (!HasChildren(*this)) return;
  // The values still to release wait in two lists, items and members, taken
  // from this value. Those without children go where they stand; any other is
  // taken from the end of its list, its children join the waiting lists
  // (Adopt), and it goes alone. Nothing here allocates: every list only ever
  // shrinks or fills room it already has.
  Value waiting;
  waiting.items.swap(items);
  waiting.members.swap(members);
  for (;;) {
    while (!waiting.items.empty() && !HasChildren(waiting.items.back())) waiting.items.pop_back();
    while (!waiting.members.empty() && !HasChildren(waiting.members.back().second)) {
      waiting.members.pop_back();
    }
    // Whatever Adopt leaves in v is released by v's own destructor at the end of each turn.
    Value v;
    bool fromItems = !waiting.items.empty();
    if (fromItems) {
      v = std::move(waiting.items.back());
      waiting.items.pop_back();
    } else if (!waiting.members.empty()) {
      v = std::move(waiting.members.back().second);
      waiting.members.pop_back();
    } else {
      break;
    }
    // The list `v` came from has room for one value again.
    auto room = [&waiting, fromItems](Value&& x) {
      if (fromItems) {
        waiting.items.push_back(std::move(x));
      } else {
        waiting.members.emplace_back(std::string(), std::move(x));
      }
    };
    if (!v.items.empty()) {
      Adopt(&waiting.items, &v.items, room);
    } else {
      Adopt(&waiting.members, &v.members, room);
    }
  }
}

// The fallback covers a Type value outside the listed enumerators.
std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kNull: return "null";
    case Type::kBool: return "bool";
    case Type::kNumber: return "number";
    case Type::kString: return "string";
    case Type::kArray: return "array";
    case Type::kObject: return "object";
  }
  return "value";
}

// Worked: ("string", "int64", ".age") gives "json: cannot unmarshal string into Go struct field
// .age of type int64".
Error UnmarshalTypeError(std::string_view what, std::string_view goType,
                         std::string_view structField) {
  std::string m = "json: cannot unmarshal ";
  m += what;
  if (structField.empty()) {
    m += " into Go value of type ";
  } else {
    m += " into Go struct field ";
    m += structField;
    m += " of type ";
  }
  m += goType;
  return Error(std::move(m));
}

// Scans from the last member so the last match wins. A member matches by exact bytes or by
// text::EqualFold, and an earlier exact match does not beat a later folded one. A non-object finds
// nothing.
const Value* Value::Find(std::string_view field) const {
  if (type != Type::kObject) return nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == field || text::EqualFold(it->first, field)) return &it->second;
  }
  return nullptr;
}

// Byte-exact lookup; among duplicates, the last one wins.
const Value* Value::FindExact(std::string_view key) const {
  if (type != Type::kObject) return nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

const std::string* StringMember(const Value& obj, std::string_view key) {
  const Value* v = obj.FindExact(key);
  // Returns a pointer into obj, valid while obj is unchanged; a member of another kind reads as
  // absent.
  return v != nullptr && v->IsString() ? &v->str : nullptr;
}

// Uses the same matching as Find, but returns every match in source order, the order BindEach
// applies them.
std::vector<const Value*> Value::FindAll(std::string_view field) const {
  std::vector<const Value*> out;
  if (type != Type::kObject) return out;
  for (const auto& m : members) {
    if (m.first == field || text::EqualFold(m.first, field)) out.push_back(&m.second);
  }
  return out;
}

// --- Reading ----------------------------------------------------------------

namespace {

// Requires exactly one value with only whitespace around it. Running out of input anywhere,
// including empty or all-space text, gives "unexpected end of JSON input". Extra content, as in "1
// 2", reports the first byte after the value.
Result<Value> ParseWholeTo(std::string_view text, size_t maxDepth) {
  Parser p(text, maxDepth);
  Value v;
  p.SkipSpace();
  if (p.AtEnd()) return Error("unexpected end of JSON input");
  if (!p.ParseValue(&v)) {
    return Error(p.eof_ ? std::string("unexpected end of JSON input") : std::move(p.msg_));
  }
  p.SkipSpace();
  if (!p.AtEnd()) {
    return Error("invalid character " + QuoteChar(static_cast<unsigned char>(p.Peek())) +
                 " after top-level value");
  }
  return v;
}

}  // namespace

Result<Value> ParseWhole(std::string_view text) { return ParseWholeTo(text, kMaxDepth); }

// open.size() never reaches SIZE_MAX, so nesting is limited only by memory.
Result<Value> ParseWholeAnyDepth(std::string_view text) { return ParseWholeTo(text, SIZE_MAX); }

// Reads one value and ignores anything after it. Empty input reports "EOF" and a truncated value
// reports "unexpected EOF", unlike ParseWhole.
Result<Value> ParseFirst(std::string_view text) {
  Parser p(text, kMaxDepth);
  Value v;
  p.SkipSpace();
  if (p.AtEnd()) return Error("EOF");
  if (!p.ParseValue(&v)) return Error(p.eof_ ? std::string("unexpected EOF") : std::move(p.msg_));
  return v;
}

// --- Binding ----------------------------------------------------------------

Status BindCheckObject(const Value& obj, std::string_view typeName) {
  // null passes the check, so a null value binds to nothing; any other kind yields a type error
  // naming typeName.
  if (obj.type == Type::kObject || obj.type == Type::kNull) return Status::OK();
  return TypeError(TypeName(obj.type), typeName, "");
}

namespace {

// Duplicate members apply in order: a later member overrides an earlier one,
// null leaves the field alone, and the first type error is reported after
// every member has been applied.
template <class Apply>
Status BindEach(const Value& obj, std::string_view field, Apply apply) {
  // Keys match as in Find. A non-object binds nothing and returns OK, and first stays OK until
  // some apply fails.
  Status first;
  if (obj.type != Type::kObject) return first;
  for (const auto& m : obj.members) {
    if (m.first != field && !text::EqualFold(m.first, field)) continue;
    Status s = apply(m.second);
    if (!s.ok() && first.ok()) first = s;
  }
  return first;
}

template <class T, class Convert>
Status BindNumber(const Value& obj, std::string_view field, T* out, Convert convert) {
  return BindEach(obj, field, [&](const Value& v) -> Status {
    // A null member, or a failed conversion, leaves *out as an earlier matching member set it.
    if (v.IsNull()) return Status::OK();
    Result<T> r = convert(v, field);
    if (!r.ok()) return r.error();
    *out = *r;
    return Status::OK();
  });
}

}  // namespace

Status BindString(const Value& obj, std::string_view field, std::string* out) {
  return BindEach(obj, field, [&](const Value& v) -> Status {
    if (v.IsNull()) return Status::OK();
    // A member of another kind, such as a number, gives a type error naming its kind and leaves
    // *out unchanged.
    if (v.type != Type::kString) return TypeError(TypeName(v.type), "string", field);
    *out = v.str;
    return Status::OK();
  });
}

Status BindInt64(const Value& obj, std::string_view field, int64_t* out) {
  return BindNumber(obj, field, out, NumberToInt64);
}

Status BindUint64(const Value& obj, std::string_view field, uint64_t* out) {
  return BindNumber(obj, field, out, NumberToUint64);
}

// Unlike the other binders, null is kept: present becomes true and out receives the raw text
// "null". present may be null when the caller does not need it.
Status BindRaw(const Value& obj, std::string_view field, std::string* out, bool* present) {
  return BindEach(obj, field, [&](const Value& v) -> Status {
    if (present) *present = true;
    out->assign(v.raw);
    return Status::OK();
  });
}

Status BindStringList(const Value& obj, std::string_view field, std::vector<std::string>* out,
                      bool* present) {
  return BindEach(obj, field, [&](const Value& v) -> Status {
    // null empties the list and clears present, overriding any earlier member with the same key.
    if (v.IsNull()) {
      out->clear();
      if (present) *present = false;
      return Status::OK();
    }
    if (v.type != Type::kArray) return TypeError(TypeName(v.type), "[]string", field);
    if (present) *present = true;
    // out is sized to the array first, so a non-string element leaves an empty string at its
    // index. Null elements also stay empty, without error, and only the first bad element is
    // reported.
    out->assign(v.items.size(), std::string());
    Status first;
    for (size_t i = 0; i < v.items.size(); ++i) {
      const Value& item = v.items[i];
      if (item.type == Type::kString) {
        (*out)[i] = item.str;
      } else if (!item.IsNull() && first.ok()) {
        first = TypeError(TypeName(item.type), "string", field);
      }
    }
    return first;
  });
}

Result<int64_t> ToInt64(const Value& v) { return NumberToInt64(v, ""); }
Result<double> ToDouble(const Value& v) { return NumberToDouble(v, ""); }

// Checks that every number in the tree converts to a double under NumberToDouble, returning the
// first failure found. The work list pops the last-pushed entry first, so "first" follows that
// order, not source order.
Status ValidateGeneric(const Value& v) {
  std::vector<const Value*> pending{&v};
  while (!pending.empty()) {
    const Value* x = pending.back();
    pending.pop_back();
    if (x->type == Type::kNumber) {
      Result<double> d = NumberToDouble(*x, "");
      if (!d.ok()) return d.error();
    }
    for (const Value& item : x->items) pending.push_back(&item);
    for (const auto& m : x->members) pending.push_back(&m.second);
  }
  return Status::OK();
}

// --- Writing ----------------------------------------------------------------

void AppendString(std::string* out, std::string_view s, bool escapeHTML) {
  out->push_back('"');
  size_t run = 0;  // start of bytes not yet copied
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const char* esc = nullptr;
      switch (c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\b': esc = "\\b"; break;
        case '\f': esc = "\\f"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        default: break;
      }
      const bool hex = !esc && (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&')));
      if (esc || hex) {
        out->append(s.data() + run, i - run);
        if (esc) {
          out->append(esc);
        } else {
          const char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out->append(buf, 6);
        }
        run = i + 1;
      }
      ++i;
      continue;
    }
    int w;
    const char32_t r = text::DecodeRune(s, i, &w);
    if (w == 1) {  // not part of valid UTF-8
      out->append(s.data() + run, i - run);
      out->append("\\ufffd");
      run = i + 1;
    } else if (r == 0x2028 || r == 0x2029) {
      out->append(s.data() + run, i - run);
      out->append(r == 0x2028 ? "\\u2028" : "\\u2029");
      run = i + w;
    }
    i += w;
  }
  out->append(s.data() + run, n - run);
  out->push_back('"');
}

std::string Quote(std::string_view s, bool escapeHTML) {
  std::string out;
  // The reserve covers the quotes and an unescaped body; escapes grow the string further.
  out.reserve(s.size() + 2);
  AppendString(&out, s, escapeHTML);
  return out;
}

// NaN and the infinities have no JSON form and become null. Magnitudes below 1e-6 or at least 1e21
// use exponent form; zero and everything between use fixed notation, both built from
// text::ShortestDigits.
std::string FormatNumber(double x) {
  if (!std::isfinite(x)) return "null";
  text::ShortestDecimal d = text::ShortestDigits(x);
  const double a = std::fabs(x);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) return text::FormatExponent(d, 1);
  return text::FormatFixed(d);
}

std::string Compact(std::string_view raw, bool escapeHTML) {
  if (raw.empty()) return "null";
  std::string out;
  out.reserve(raw.size());
  StringScan scan;
  const size_t n = raw.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (escapeHTML) {
      if (c == '<' || c == '>' || c == '&') {
        const char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(buf, 6);
        continue;
      }
      if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(raw[i + 2]) & ~1u) == 0xA8) {
        out.append(raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
        i += 2;
        continue;
      }
    }
    // Every copied byte goes through the scanner in order, so its quote and backslash state
    // follows the text.
    if (!scan.Inside(static_cast<char>(c)) && IsSpaceByte(static_cast<char>(c))) continue;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Worked: "[{},[[]]]" gives 3. Brackets inside string literals are ignored, and a closer with no
// opener cannot take the depth below zero.
size_t NestingDepth(std::string_view raw) {
  size_t depth = 0, most = 0;
  StringScan scan;
  for (char c : raw) {
    if (scan.Inside(c)) continue;
    if (c == '[' || c == '{') {
      most = std::max(most, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return most;
}

// Skips whitespace outside strings and indents two spaces per level. Worked: {"a":[1,2]} becomes
// '{', then '  "a": [', '    1,', '    2', '  ]' and '}', each on its own line.
std::string Indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 2);
  int depth = 0;
  bool needIndent = false;
  StringScan scan;
  auto newline = [&out](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  for (char c : compact) {
    if (scan.Inside(c)) {
      out.push_back(c);
      continue;
    }
    if (IsSpaceByte(c)) continue;
    // The first byte after an opener, unless it closes that opener at once, starts the first line
    // of the deeper level.
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      ++depth;
      newline(depth);
    }
    switch (c) {
      case '{':
      case '[':
        needIndent = true;  // delayed so that empty containers stay "{}" and "[]"
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // This closer comes right after its opener, so depth was never raised: there is nothing to
        // undo and no newline.
        if (needIndent) {
          needIndent = false;
        } else {
          --depth;
          newline(depth);
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// --- Writer -----------------------------------------------------------------

void Writer::Sep() {
  // first_.back() stays true until its container gets a first element, and every later element
  // gets a comma first. A value right after Key takes no comma, because the key already took the
  // slot. At top level, with no container open, nothing is written.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

Writer& Writer::Open(char bracket) {
  Sep();
  out_.push_back(bracket);
  first_.push_back(true);
  return *this;
}

Writer& Writer::Close(char bracket) {
  out_.push_back(bracket);
  // Close does not call Sep. The guard keeps an unmatched close from popping an empty stack.
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::BeginObject() { return Open('{'); }
Writer& Writer::EndObject() { return Close('}'); }
Writer& Writer::BeginArray() { return Open('['); }
Writer& Writer::EndArray() { return Close(']'); }

Writer& Writer::Key(std::string_view name) {
  Sep();
  AppendString(&out_, name, escapeHTML_);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Sep();
  AppendString(&out_, s, escapeHTML_);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  Sep();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  Sep();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  Sep();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  Sep();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view raw) {
  Sep();
  // Raw text is compacted rather than validated, so it must already be JSON.
  out_ += Compact(raw, escapeHTML_);
  return *this;
}

// Map keys come out sorted and de-duplicated. Numbers are reparsed as doubles and reformatted, so
// the literal text is not kept: one that overflows a double becomes infinity, which FormatNumber
// writes as null.
Writer& Writer::Generic(const Value& v) {
  Sep();
  const bool escapeHTML = escapeHTML_;
  std::string* out = &out_;
  WalkGeneric(
      v, out, GenericStyle{"{", "}", "[", "]", ','},
      [out, escapeHTML](const Value& x) {
        switch (x.type) {
          case Type::kNull: *out += "null"; break;
          case Type::kBool: *out += x.boolean ? "true" : "false"; break;
          case Type::kNumber: *out += FormatNumber(GenericNumber(x)); break;
          case Type::kString: AppendString(out, x.str, escapeHTML); break;
          default: break;
        }
      },
      [out, escapeHTML](std::string_view key) {
        AppendString(out, key, escapeHTML);
        out->push_back(':');
      });
  return *this;
}

// Worked: {"b":["x"],"a":true} renders as map[a:true b:[x]]. Strings are unquoted, null prints as
// <nil>, elements are separated by spaces, and keys are sorted.
std::string FormatV(const Value& v) {
  std::string out;
  std::string* o = &out;
  WalkGeneric(
      v, o, GenericStyle{"map[", "]", "[", "]", ' '},
      [o](const Value& x) {
        switch (x.type) {
          case Type::kNull: *o += "<nil>"; break;
          case Type::kBool: *o += x.boolean ? "true" : "false"; break;
          case Type::kNumber: *o += text::FormatFloatG(GenericNumber(x)); break;
          case Type::kString: *o += x.str; break;
          default: break;
        }
      },
      [o](std::string_view key) {
        o->append(key);
        o->push_back(':');
      });
  return out;
}

}  // namespace quarn::json
