// JSON reading and writing with the exact behaviour our formats need: raw
// byte spans of every value, member names matched exactly or under case
// folding, strings decoded and escaped as the gateway's own reader and writer
// do (see src/base/README.md), numbers in their shortest round-trip form.
// Reading is strict JSON; in strings each invalid UTF-8 byte, and each escape
// of an unpaired surrogate, decodes as U+FFFD.
#ifndef QUARN_BASE_JSON_H_
#define QUARN_BASE_JSON_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quarn::json {

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

// Maximum number of arrays and objects open at once in the gateway's formats:
// its reader refuses deeper documents, and so do ParseWhole and ParseFirst.
inline constexpr int kMaxDepth = 10000;

// A parsed value. `raw` is the exact span of the value in the parsed text
// (no surrounding white space); it points into the caller's buffer, which
// must outlive the Value.
struct Value {
  Type type = Type::kNull;
  bool boolean = false;
  std::string str;  // decoded string; for a number, its literal text
  std::vector<Value> items;                            // array elements
  std::vector<std::pair<std::string, Value>> members;  // object members, in order, duplicates kept
  std::string_view raw;

  // Values nest to any depth, so copying and releasing them never recurse.
  // A value holds items or members, never both (the reader makes none that
  // does; one built by hand that holds both releases its members by a
  // recursion one level deep per such value).
  Value() = default;
  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept = default;
  // Allocates nothing, so it cannot fail, however deep the value.
  ~Value();

  bool IsNull() const { return type == Type::kNull; }
  bool IsString() const { return type == Type::kString; }
  bool IsObject() const { return type == Type::kObject; }
  bool IsArray() const { return type == Type::kArray; }

  // Record-style member lookup: the last member whose name equals `field`
  // exactly or under Unicode simple case folding. nullptr when absent or when
  // this is not an object.
  const Value* Find(std::string_view field) const;

  // Map-style lookup: exact byte key, last duplicate wins.
  const Value* FindExact(std::string_view key) const;

  // Every member Find would consider, in document order (for fields whose
  // duplicates merge, such as nested records).
  std::vector<const Value*> FindAll(std::string_view field) const;
};

// The string member `key` of a map-style object (exact key, last duplicate
// wins); nullptr when it is absent or not a string, or `obj` is no object.
const std::string* StringMember(const Value& obj, std::string_view key);

// The JSON kind of a value as type errors name it: "null", "bool", "number",
// "string", "array" or "object".
std::string_view TypeName(Type t);

// The error for a value of the wrong kind: "json: cannot unmarshal <what> into
// Go struct field <structField> of type <goType>" (structField as "T.f"), or
// "json: cannot unmarshal <what> into Go value of type <goType>" when
// structField is empty.
Error UnmarshalTypeError(std::string_view what, std::string_view goType,
                         std::string_view structField = {});

// Parses a whole body: exactly one value with only white space around it.
// Empty input gives "unexpected end of JSON input".
Result<Value> ParseWhole(std::string_view text);

// Parses the first value and ignores whatever follows, garbage included.
// Empty input gives "EOF".
Result<Value> ParseFirst(std::string_view text);

// ParseWhole without the depth limit, for documents whose writer sets none
// (the host's hook input and the tool input inside it): arrays and objects
// nest as deep as the text goes, in time and memory linear in its length.
Result<Value> ParseWholeAnyDepth(std::string_view text);

// The most arrays and objects open at once in the JSON text `raw` (0 for a
// scalar or empty text). The input is expected to be valid JSON.
size_t NestingDepth(std::string_view raw);

// --- Binding members to fields ----------------------------------------------
// Each applies, in document order, every member of `obj` whose name Find
// would match, so the last one wins. Absent or null leaves *out unchanged and
// succeeds; a value of the wrong JSON type is an error such as "json: cannot
// unmarshal number into Go struct field .tool_name of type string", reported
// for the first such member after all were applied. `obj` that is null binds
// nothing; `obj` of another non-object type is an error from BindCheckObject.
Status BindCheckObject(const Value& obj, std::string_view typeName);
Status BindString(const Value& obj, std::string_view field, std::string* out);
Status BindInt64(const Value& obj, std::string_view field, int64_t* out);
Status BindUint64(const Value& obj, std::string_view field, uint64_t* out);
// Raw value: absent leaves *out unchanged; null gives the four bytes "null".
// `present` (optional) is set when the member exists.
Status BindRaw(const Value& obj, std::string_view field, std::string* out, bool* present = nullptr);
// List of strings: null resets to empty (and *present=false); wrong element type fails.
Status BindStringList(const Value& obj, std::string_view field, std::vector<std::string>* out,
                      bool* present = nullptr);

// Number conversions of a kNumber value: integers parsed from the literal
// text exactly (no fraction or exponent, range-checked), doubles via strtod
// in the C locale (overflow fails; underflow gives 0 or a denormal).
Result<int64_t> ToInt64(const Value& v);
Result<double> ToDouble(const Value& v);

// Checks that every number in `v` converts to a double, as decoding into a
// generic value requires ("json: cannot unmarshal number 1e400 into Go value
// of type float64").
Status ValidateGeneric(const Value& v);

// --- Writing --------------------------------------------------------------

// Appends `s` as a JSON string literal, quotes included: '"' and the backslash
// after a backslash, \b \f \n \r \t, other bytes below 0x20 as \u00xx,
// U+2028 and U+2029 as \u2028 and \u2029, each invalid UTF-8 byte as \ufffd,
// everything else as it is. `escapeHTML` writes "<", ">" and "&" as \u003c,
// \u003e and \u0026.
void AppendString(std::string* out, std::string_view s, bool escapeHTML = true);
std::string Quote(std::string_view s, bool escapeHTML = true);

// The shortest digits that read back to the same double: plain for 0 and
// 1e-6 <= |x| < 1e21 ("0.000001", "100000000000000000000"), else in
// exponent form with no padding of the exponent ("1e-7", "1e+21"). NaN and
// infinities (which no parsed value yields) are written "null".
std::string FormatNumber(double x);

// A raw value without its white space outside strings; with `escapeHTML`,
// "<", ">", "&", U+2028 and U+2029 escaped as AppendString escapes them. An
// empty (absent) raw value compacts to "null". The input is expected to be
// valid JSON; other input is processed the same way, without validation.
std::string Compact(std::string_view raw, bool escapeHTML = true);

// Compact JSON laid out one element or member a line, indented two spaces a
// level, ": " after a name; empty objects and arrays stay "{}" and "[]".
std::string Indent(std::string_view compact);

// A streaming compact writer. Separators are inserted automatically.
class Writer {
 public:
  explicit Writer(bool escapeHTML = true) : escapeHTML_(escapeHTML) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view name);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  // A raw JSON value, compacted; empty means null.
  Writer& Raw(std::string_view raw);
  // A parsed value as a generic one: objects as maps with keys in byte
  // order, the last duplicate winning; numbers through a double, written by
  // FormatNumber (check ValidateGeneric first, as one that overflows is
  // written null).
  Writer& Generic(const Value& v);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Sep();
  Writer& Open(char bracket);   // a container begins
  Writer& Close(char bracket);  // the innermost container ends
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool afterKey_ = false;
  bool escapeHTML_;
};

// A generic value as text: strings raw, numbers as text::FormatFloatG writes
// them, maps as "map[k:v ...]" with keys in byte order, lists as "[a b]",
// null as "<nil>".
std::string FormatV(const Value& v);

}  // namespace quarn::json

#endif  // QUARN_BASE_JSON_H_
