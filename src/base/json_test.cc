/*
 * Tests the json reader, the member binders, the number conversions and the writers against the
 * exact error texts and bytes that json.h promises. The global operator new and delete are
 * replaced so that a thread-local flag can make every allocation on this thread fail, which lets
 * the AnyDepth test show that releasing a very deep Value allocates nothing. Nested and Branchy
 * build deep documents for the depth limit and for the copy, write and release paths that must not
 * recurse. Raw spans point into the test's own strings, so each input string is kept alive as long
 * as the Values parsed from it.
 */
#include "base/json.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace {
// Set to make every allocation of this thread fail.
thread_local bool allocationFails = false;
}  // namespace

// The whole unaligned family, so that every block meets its own kind of
// release (a sanitizer checks that).
void* operator new(std::size_t n) {
  // With the flag clear, malloc is tried. A zero-byte request asks for one byte, because malloc(0)
  // may return null, and that would read as a failure. A failure on either path throws bad_alloc,
  // as a throwing operator new must.
  if (!allocationFails) {
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  }
  throw std::bad_alloc();
}
// The array form forwards to the scalar one, so the failure flag covers array allocations as well.
void* operator new[](std::size_t n) { return operator new(n); }
// The nothrow forms report failure with nullptr instead of throwing, and obey the same flag.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocationFails ? nullptr : std::malloc(n != 0 ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Every release frees through one function the compiler does not see into,
// so that it does not take free() in a delete for a mismatched release.
namespace {
[[gnu::noinline]] void FreeBlock(void* p) noexcept { std::free(p); }
}  // namespace
// All six delete forms, sized and nothrow included, go through FreeBlock, so every block from the
// news above is released by free whichever delete the library picks.
void operator delete(void* p) noexcept { FreeBlock(p); }
void operator delete[](void* p) noexcept { FreeBlock(p); }
void operator delete(void* p, std::size_t) noexcept { FreeBlock(p); }
void operator delete[](void* p, std::size_t) noexcept { FreeBlock(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { FreeBlock(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { FreeBlock(p); }

namespace quarn::json {
namespace {

// Nested(3) is "[[[]]]": depth arrays open at once, 2*depth bytes, no scalar inside.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each input is run through ParseWhole, ParseWholeAnyDepth and ParseFirst. For example, "{} x"
// fails ParseWhole on the trailing 'x', while ParseFirst stops after "{}" and succeeds. Empty
// input reads "EOF" from ParseFirst, and a value cut short reads "unexpected EOF".
TEST(JsonReadTest, SyntaxErrorsReadLikeGo) {
  struct Case {
    std::string in;
    const char* whole;  // ParseWhole error
    const char* first;  // ParseFirst error ("" when the first value parses); nullptr: as whole
  } cases[] = {
      {"", "unexpected end of JSON input", "EOF"},
      {" \n\t\r ", "unexpected end of JSON input", "EOF"},
      {"[1,", "unexpected end of JSON input", "unexpected EOF"},
      {"\"abc", "unexpected end of JSON input", "unexpected EOF"},
      {"tru", "unexpected end of JSON input", "unexpected EOF"},
      {"1.", "unexpected end of JSON input", "unexpected EOF"},
      {"{} x", "invalid character 'x' after top-level value", ""},
      {"[1,2]garbage", "invalid character 'g' after top-level value", ""},
      {"1 2", "invalid character '2' after top-level value", ""},
      {"01", "invalid character '1' after top-level value", ""},
      {"[1] // c", "invalid character '/' after top-level value", ""},
      {"x", "invalid character 'x' looking for beginning of value", nullptr},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value", nullptr},
      {"[1,]", "invalid character ']' looking for beginning of value", nullptr},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string", nullptr},
      {"{\"a\" 1}", "invalid character '1' after object key", nullptr},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair", nullptr},
      {"[1 2]", "invalid character '2' after array element", nullptr},
      {"+1", "invalid character '+' looking for beginning of value", nullptr},
      {".5", "invalid character '.' looking for beginning of value", nullptr},
      {"-x", "invalid character 'x' in numeric literal", nullptr},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal", nullptr},
      {"1e+x", "invalid character 'x' in exponent of numeric literal", nullptr},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')", nullptr},
      {"NaN", "invalid character 'N' looking for beginning of value", nullptr},
      {"\"a\tb\"", "invalid character '\\t' in string literal", nullptr},
      {"\"\\x\"", "invalid character 'x' in string escape code", nullptr},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", nullptr},
  };
  for (const Case& c : cases) {
    Result<Value> whole = ParseWhole(c.in);
    ASSERT_FALSE(whole.ok()) << text::Quote(c.in);
    EXPECT_EQ(whole.error().message(), c.whole) << text::Quote(c.in);
    // The depth limit is the only difference between the two whole-body parsers, so shallow
    // malformed text must give ParseWholeAnyDepth the same message.
    Result<Value> anyDepth = ParseWholeAnyDepth(c.in);
    ASSERT_FALSE(anyDepth.ok()) << text::Quote(c.in);
    EXPECT_EQ(anyDepth.error().message(), c.whole) << text::Quote(c.in);
    // Syntax errors inside the first value read the same for both entry points.
    const std::string firstWant = c.first ? c.first : c.whole;
    Result<Value> first = ParseFirst(c.in);
    // An empty expected message means that ParseFirst must succeed, so success and an empty
    // expectation are compared as booleans.
    EXPECT_EQ(first.ok(), firstWant.empty()) << text::Quote(c.in);
    if (!first.ok()) {
      EXPECT_EQ(first.error().message(), firstWant) << text::Quote(c.in);
    }
  }
}

// ParseFirst ends at the close of the first value even when the next byte could continue a token:
// "truex" yields true, and "12x" yields a number whose literal text is "12".
TEST(JsonReadTest, ParseFirstIgnoresWhatFollows) {
  Result<Value> v = ParseFirst("  {\"a\":[1, 2]} trailing {garbage");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->raw, "{\"a\":[1, 2]}");
  v = ParseFirst("truex");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->boolean);
  v = ParseFirst("12x");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->str, "12");
}

// The input mixes white space inside values, escapes, a number with a trailing zero and a raw
// invalid byte, so the test can show that raw spans keep every byte as written while str holds the
// decoded form.
TEST(JsonReadTest, RawSpansKeepInputBytes) {
  const std::string in =
      "{ \"tool_input\" :  {\"command\": \"ls\\u0020-la\" ,\n  \"x\":[ 1 , 2.50e1 ],"
      "\"bad\":\"\xFF\"}  , \"n\": null , \"s\":\"a\\/b\" }";
  Result<Value> v = ParseWhole(in);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->raw, in);
  const Value* ti = v->Find("tool_input");
  ASSERT_NE(ti, nullptr);
  EXPECT_EQ(ti->raw,
            "{\"command\": \"ls\\u0020-la\" ,\n  \"x\":[ 1 , 2.50e1 ],\"bad\":\"\xFF\"}");
  EXPECT_EQ(ti->Find("command")->raw, "\"ls\\u0020-la\"");
  EXPECT_EQ(ti->Find("command")->str, "ls -la");
  EXPECT_EQ(ti->Find("x")->raw, "[ 1 , 2.50e1 ]");
  EXPECT_EQ(ti->Find("x")->items[1].raw, "2.50e1");
  // For a number, str holds the literal text unchanged, so "2.50e1" is not normalised.
  EXPECT_EQ(ti->Find("x")->items[1].str, "2.50e1");
  EXPECT_EQ(v->Find("n")->raw, "null");
  EXPECT_EQ(v->Find("s")->str, "a/b");
  // Raw spans point into the caller's buffer.
  EXPECT_GE(ti->raw.data(), in.data());
  EXPECT_LE(ti->raw.data() + ti->raw.size(), in.data() + in.size());
}

TEST(JsonReadTest, StringDecoding) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("\b\f\n\r\t\"\\\/")", "\b\f\n\r\t\"\\/"},
      {"\"\xE2\x82\x41\"", "\xEF\xBF\xBD\xEF\xBF\xBD" "A"},
      {"\"\xC3\xA9\x7F\"", "\xC3\xA9\x7F"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    Result<Value> v = ParseWhole(c.in);
    ASSERT_TRUE(v.ok()) << c.in;
    EXPECT_EQ(v->str, c.want) << c.in;
  }
  // Member names decode the same way.
  Result<Value> v = ParseWhole("{\"k\\u00e9\xFF\":1}");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->members[0].first, "k\xC3\xA9\xEF\xBF\xBD");
}

TEST(JsonReadTest, MemberMatching) {
  Result<Value> v = ParseWhole(
      R"({"a":"x","A":"y","TOOL_NAME":"first","tool_name":"second","\u212aey":"kelvin",)"
      R"("\u017fid":"longs","k":1})");
  ASSERT_TRUE(v.ok());
  // Duplicates and case variants are all kept as separate members, which gives 7.
  EXPECT_EQ(v->members.size(), 7u);
  EXPECT_EQ(v->Find("a")->str, "y");          // last wins across case variants
  EXPECT_EQ(v->Find("Tool_Name")->str, "second");
  EXPECT_EQ(v->Find("key")->str, "kelvin");   // U+212A folds to k
  EXPECT_EQ(v->Find("sid")->str, "longs");    // U+017F folds to s
  EXPECT_EQ(v->Find("missing"), nullptr);
  EXPECT_EQ(v->FindExact("A")->str, "y");
  EXPECT_EQ(v->FindExact("a")->str, "x");
  EXPECT_EQ(v->FindExact("TOOL_name"), nullptr);
  // FindAll collects both "a" and "A" in document order, which is the set that Find picks its last
  // element from.
  EXPECT_EQ(v->FindAll("a").size(), 2u);
  Value arr = *ParseWhole("[1]");
  // Find on a non-object returns nullptr rather than failing.
  EXPECT_EQ(arr.Find("a"), nullptr);
}

// Duplicate members apply in order: null keeps the earlier value, and a type
// error in any duplicate fails the bind even when a later one is well typed.
TEST(JsonBindTest, DuplicatesApplyInOrder) {
  struct Case {
    const char* doc;
    bool ok;
    const char* want;
  } cases[] = {
      {R"({"command":"ls","command":null})", true, "ls"},
      {R"({"command":"ls","COMMAND":"pwd"})", true, "pwd"},
      {R"({"command":5,"command":"ls"})", false, "ls"},
      {R"({"command":"ls","command":5})", false, "ls"},
  };
  // s starts empty in each case, so a result of "ls" in a failing case shows that every duplicate
  // was applied before the type error was returned.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    std::string s;
    EXPECT_EQ(BindString(*ParseWhole(c.doc), "command", &s).ok(), c.ok);
    EXPECT_EQ(s, c.want);
  }
}

TEST(JsonBindTest, NullAbsentAndTypeErrors) {
  Value v = *ParseWhole(
      R"({"s":"str","n":null,"num":5,"f":1.5,"big":1e400,"neg":-3,"b":true,)"
      R"("raw": { "x" : 1 },"rn":null,"list":["a",null,"c"],"ln":null,"lbad":["a",2]})");
  std::string s = "keep";
  // "S" binds member "s" through case folding.
  EXPECT_TRUE(BindString(v, "S", &s).ok());
  EXPECT_EQ(s, "str");
  s = "keep";
  EXPECT_TRUE(BindString(v, "n", &s).ok());
  EXPECT_TRUE(BindString(v, "absent", &s).ok());
  EXPECT_EQ(s, "keep");
  Status st = BindString(v, "num", &s);
  // BindString is given no type name, so the struct field is written as ".num", with nothing
  // before the dot.
  EXPECT_EQ(st.message(), "json: cannot unmarshal number into Go struct field .num of type string");

  int64_t i = 7;
  EXPECT_TRUE(BindInt64(v, "num", &i).ok());
  EXPECT_EQ(i, 5);
  // The integer error quotes the literal "1.5", whereas the string error above names only the JSON
  // kind.
  EXPECT_EQ(BindInt64(v, "f", &i).message(),
            "json: cannot unmarshal number 1.5 into Go struct field .f of type int64");
  EXPECT_FALSE(BindInt64(v, "s", &i).ok());
  uint64_t u = 0;
  EXPECT_FALSE(BindUint64(v, "neg", &u).ok());

  std::string raw = "unchanged";
  bool present = false;
  EXPECT_TRUE(BindRaw(v, "absent", &raw, &present).ok());
  EXPECT_EQ(raw, "unchanged");
  EXPECT_FALSE(present);
  // A null member still counts as present and binds the four bytes "null", unlike an absent one.
  EXPECT_TRUE(BindRaw(v, "rn", &raw, &present).ok());
  EXPECT_EQ(raw, "null");
  EXPECT_TRUE(present);
  EXPECT_TRUE(BindRaw(v, "raw", &raw).ok());
  // A raw bind keeps the member's span exactly, interior spaces included, with no compaction.
  EXPECT_EQ(raw, "{ \"x\" : 1 }");

  std::vector<std::string> list{"old"};
  EXPECT_TRUE(BindStringList(v, "list", &list, &present).ok());
  // A null element inside the list binds as an empty string rather than failing.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_TRUE(BindStringList(v, "ln", &list, &present).ok());
  // A null list clears the earlier contents and reports the member as not present.
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(present);
  EXPECT_FALSE(BindStringList(v, "lbad", &list).ok());
  EXPECT_FALSE(BindStringList(v, "s", &list).ok());

  EXPECT_TRUE(BindCheckObject(v, "main.preInput").ok());
  EXPECT_TRUE(BindCheckObject(*ParseWhole("null"), "main.preInput").ok());
  // With no field to name, the error takes the "Go value of type" form.
  EXPECT_EQ(BindCheckObject(*ParseWhole("[]"), "main.preInput").message(),
            "json: cannot unmarshal array into Go value of type main.preInput");
  // A null document binds nothing.
  s = "keep";
  EXPECT_TRUE(BindString(*ParseWhole("null"), "s", &s).ok());
  EXPECT_EQ(s, "keep");
}

// Integers are checked against the literal text: both int64 bounds parse, one past the maximum
// fails, and "1.0" and "1e3" fail even though their values are whole, because any fraction or
// exponent is refused.
TEST(JsonBindTest, NumberConversions) {
  struct IntCase {
    const char* in;
    bool ok;
    int64_t want;
  } ints[] = {
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0}, {"1.0", false, 0}, {"1e3", false, 0}, {"-0", true, 0},
  };
  for (const IntCase& c : ints) {
    Result<int64_t> r = ToInt64(*ParseWhole(c.in));
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  uint64_t u = 0;
  EXPECT_TRUE(BindUint64(*ParseWhole(R"({"u":18446744073709551615})"), "u", &u).ok());
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(BindUint64(*ParseWhole(R"({"u":-1})"), "u", &u).ok());
  // 2^53+1 cannot be held in a double, and strtod rounds it to the even neighbour 2^53.
  EXPECT_EQ(*ToDouble(*ParseWhole("9007199254740993")), 9007199254740992.0);
  EXPECT_TRUE(std::signbit(*ToDouble(*ParseWhole("-0"))));
  EXPECT_EQ(*ToDouble(*ParseWhole("1e-400")), 0.0);   // underflow is not an error
  EXPECT_GT(*ToDouble(*ParseWhole("1e-310")), 0.0);   // denormal
  EXPECT_FALSE(ToDouble(*ParseWhole("-1e400")).ok());
  EXPECT_FALSE(ToDouble(*ParseWhole("\"1\"")).ok());
  // ValidateGeneric finds the overflowing number inside nested arrays and objects and quotes its
  // literal as written.
  EXPECT_EQ(ValidateGeneric(*ParseWhole("{\"a\":[1,{\"b\":1e999}]}")).message(),
            "json: cannot unmarshal number 1e999 into Go value of type float64");
  EXPECT_TRUE(ValidateGeneric(*ParseWhole("{\"a\":[1,{\"b\":1e300}]}")).ok());
}

TEST(JsonReadTest, NestingLimit) {
  // Exactly kMaxDepth open arrays is allowed; one more fails on the '[' that crosses the limit.
  EXPECT_TRUE(ParseWhole(Nested(kMaxDepth)).ok());
  Result<Value> deep = ParseWhole(Nested(kMaxDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "invalid character '[' exceeded max depth");
  std::string objs;
  // Each level adds the 5 bytes {"a": and one closing brace, giving 10000 objects deep around the
  // number 1.
  for (int i = 0; i < kMaxDepth; ++i) objs += "{\"a\":";
  objs += "1" + std::string(kMaxDepth, '}');
  Result<Value> v = ParseWhole(objs);
  ASSERT_TRUE(v.ok());
  // Writing and rendering the deepest document must not recurse either.
  Writer w;
  // Each object has a single key, and 1 formats as "1", so the generic output must equal the input
  // byte for byte.
  w.Generic(*v);
  EXPECT_EQ(w.str(), objs);
  EXPECT_EQ(Compact(objs), objs);
  // Each level renders as "map[a:" (6 bytes) plus "]" (1 byte), and the innermost 1 adds one byte:
  // 7 * 10000 + 1.
  EXPECT_EQ(FormatV(*v).size(), kMaxDepth * 7 + 1);  // "map[a:" ... "]"
  // Far deeper input fails without exhausting the stack.
  EXPECT_FALSE(ParseFirst(std::string(1000000, '[')).ok());
}

// `levels` levels of [{"a":<next>,"b":{"c":[0]}},[0]] around a null: every
// level holds containers beside the one that goes deeper, in items and in
// members, and the text is its own generic encoding.
std::string Branchy(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += R"([{"a":)";
  s += "null";
  for (int i = 0; i < levels; ++i) s += R"(,"b":{"c":[0]}},[0]])";
  return s;
}

TEST(JsonReadTest, AnyDepth) {
  const std::string deep = Branchy(100000);  // 200,002 levels
  // At 200,002 levels the text is far past kMaxDepth, so only the any-depth parser accepts it.
  EXPECT_FALSE(ParseWhole(deep).ok());
  Result<Value> v = ParseWholeAnyDepth(deep);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->raw, deep);
  EXPECT_EQ(NestingDepth(deep), 200002u);
  // Copied and written without recursion.
  std::optional<Value> copy(*v);
  Value assigned;
  assigned = *copy;
  for (const Value* x : {&*v, &*copy, &assigned}) {
    Writer w(/*escapeHTML=*/false);
    w.Generic(*x);
    // The keys "a", "b" and "c" are already in byte order, and 0 and null write back unchanged, so
    // the generic output must reproduce the input.
    EXPECT_EQ(w.str(), deep);
  }
  // Released without recursion and without allocating: an allocation here
  // would throw out of a destructor and end the test.
  allocationFails = true;
  // Only these two releases run with the flag set; it is cleared straight after, before gtest
  // allocates again.
  copy.reset();
  assigned = Value();
  allocationFails = false;
  // The deepest malformed text fails as it does shallow.
  EXPECT_EQ(ParseWholeAnyDepth(std::string(1000000, '[')).error().message(),
            "unexpected end of JSON input");
  EXPECT_EQ(ParseWholeAnyDepth(std::string(1000000, '[') + "}").error().message(),
            "invalid character '}' looking for beginning of value");
}

TEST(JsonReadTest, NestingDepth) {
  struct Case {
    const char* in;
    size_t want;
  } cases[] = {
      {"", 0},
      {"1", 0},
      {R"("[{")", 0},
      {"[]", 1},
      {R"([[],[[]],{}])", 3},
      {R"({"a":[{"b":"]]}"}]})", 3},
      {R"(["\"[[", "\\", [1]])", 2},
  };
  // Brackets inside strings are not counted. In the last case, the escaped quote does not end its
  // string, and the escaped backslash does not escape the quote after it, so [1] is correctly seen
  // at depth 2.
  for (const Case& c : cases) EXPECT_EQ(NestingDepth(c.in), c.want) << c.in;
  // NestingDepth has no limit of its own, so it reports one past kMaxDepth.
  EXPECT_EQ(NestingDepth(Nested(kMaxDepth + 1)), static_cast<size_t>(kMaxDepth) + 1);
}

TEST(JsonReadTest, LargeInput) {
  // ~32 MiB of members; parsing must stay linear.
  std::string in = "{";
  // Each chunk is one member whose value is 1000 'v's plus an escaped newline. The members all
  // share the same name, so Find has to scan past every duplicate.
  const std::string chunk = "\"key\":\"" + std::string(1000, 'v') + "\\n\",";
  while (in.size() < (32u << 20)) in += chunk;
  in += "\"last\":[" + std::string(1 << 20, ' ') + "true]}";
  Result<Value> v = ParseWhole(in);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->Find("last")->items[0].boolean);
  // 1000 'v's plus the decoded newline give 1001 bytes.
  EXPECT_EQ(v->members[0].second.str.size(), 1001u);
  EXPECT_EQ(v->raw.size(), in.size());
}

// Each input is quoted with escapeHTML on and off. The two outputs differ only for '<', '>' and
// '&'; 0x7F passes through raw, and U+2028 and U+2029 are escaped either way.
TEST(JsonWriteTest, StringEscaping) {
  struct Case {
    std::string in, html, plain;
  } cases[] = {
      {"a\"b\\c/d", R"("a\"b\\c/d")", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"",
       "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")", R"("<a>&")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80\"",
       "\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80\""},
      {"x\xFFy\xE2\x82", R"("x\ufffdy\ufffd\ufffd")", R"("x\ufffdy\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.html) << text::Quote(c.in);
    EXPECT_EQ(Quote(c.in, false), c.plain) << text::Quote(c.in);
  }
}

TEST(JsonWriteTest, NumberLayout) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {0.1, "0.1"},
      {9007199254740993.0, "9007199254740992"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatNumber(c.x), c.want) << c.want;
}

TEST(JsonWriteTest, CompactAndIndent) {
  const std::string raw = " { \"a\" : [ 1 , \"x y\\u0041\\/\" ] ,\n\t\"b\":{ } , \"c\" : [] , "
                          "\"h\":\"<&>\xE2\x80\xA8\xFF\" } ";
  EXPECT_EQ(Compact(raw),
            "{\"a\":[1,\"x y\\u0041\\/\"],\"b\":{},\"c\":[],\"h\":\"\\u003c\\u0026\\u003e\\u2028\xFF\"}");
  EXPECT_EQ(Compact(raw, false),
            "{\"a\":[1,\"x y\\u0041\\/\"],\"b\":{},\"c\":[],\"h\":\"<&>\xE2\x80\xA8\xFF\"}");
  EXPECT_EQ(Compact(""), "null");
  EXPECT_EQ(Indent(Compact(raw, false)),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    \"x y\\u0041\\/\"\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": [],\n"
            "  \"h\": \"<&>\xE2\x80\xA8\xFF\"\n"
            "}");
  // Indent adds no line breaks for commas, colons, brackets or escaped quotes inside a string.
  EXPECT_EQ(Indent("{\"k\":\"a,b:{[\\\"\"}"), "{\n  \"k\": \"a,b:{[\\\"\"\n}");
  EXPECT_EQ(Indent("[]"), "[]");
}

TEST(JsonWriteTest, WriterAndGeneric) {
  Writer w;
  w.BeginObject()
      .Key("hookSpecificOutput")
      .BeginObject()
      .Key("a<")
      .String("x>")
      .Key("n")
      .Int(-3)
      .Key("u")
      .Uint(18446744073709551615u)
      .Key("l")
      .BeginArray()
      .Bool(true)
      .Null()
      .Raw("")
      .Raw(" [1, 2] ")
      .EndArray()
      .EndObject()
      .EndObject();
  EXPECT_EQ(w.str(),
            "{\"hookSpecificOutput\":{\"a\\u003c\":\"x\\u003e\",\"n\":-3,\"u\":18446744073709551615,"
            "\"l\":[true,null,null,[1,2]]}}");

  // In the generic writer the duplicate "b" keeps its last value, -0, which is written "-0". Keys
  // are sorted bytewise: "A" before "a" before "b" before the two-byte key.
  Value v = *ParseWhole(R"({"b":1E2,"a":[true,null,"s<"],"b":-0,"\u00e9":{},"A":0.1})");
  Writer g(false);
  g.Generic(v);
  EXPECT_EQ(g.str(), "{\"A\":0.1,\"a\":[true,null,\"s<\"],\"b\":-0,\"\xC3\xA9\":{}}");
}

TEST(JsonWriteTest, FormatVRendersLikePercentV) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"null", "map[]"},  // callers treat null as an empty object; the value itself is <nil>
      {R"({"pattern":"needle","glob":"*.md"})", "map[glob:*.md pattern:needle]"},
      {R"({"n":[1000000,1234567,0.0001,0.00001,42,-3,0.5],"t":true,"z":null})",
       "map[n:[1e+06 1.234567e+06 0.0001 1e-05 42 -3 0.5] t:true z:<nil>]"},
      {R"({"b":1,"a":{"y":[],"x":{}},"b":"later"})", "map[a:map[x:map[] y:[]] b:later]"},
      {R"(["x y",[]])", "[x y []]"},
  };
  for (const Case& c : cases) {
    Value v = *ParseWhole(c.in);
    // Null is turned into an empty object first, as callers treat it, so it renders "map[]".
    if (v.IsNull()) v.type = Type::kObject;
    EXPECT_EQ(FormatV(v), c.want) << c.in;
  }
  EXPECT_EQ(FormatV(*ParseWhole("null")), "<nil>");
}

}  // namespace
}  // namespace quarn::json
