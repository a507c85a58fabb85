// Differential target for the charter pattern screen and its literal skip.
// Input: a pattern, then optionally a NUL byte and bytes that steer the texts
// the pattern is tried on. The engine (Regex::Compile, as the rule engine
// compiles a pattern) is the authority:
// - a pattern the screen passes compiles, so a rule list holding a pattern is
//   refused exactly when the engine refuses that pattern;
// - a rule compiled on first use (screened or not) matches exactly the texts
//   the engine matches, literal skip included;
// - every text the engine matches holds one of the screen's required
//   literals, under the pattern's case rule;
// - the same for one rule of the Agent Policy catalog, chosen by the steering
//   bytes, as the floor compiles it, whose screened match equals the engine's.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"
#include "policy/agent_policy_floor.h"
#include "policy/pattern_screen.h"
#include "policy/rules.h"

namespace {

using quarn::Regex;
using quarn::policy::CompiledRule;
using quarn::policy::RequiredLiterals;

void Check(bool cond, const char* what, std::string_view pattern, std::string_view text = {}) {
  if (cond) return;
  std::fprintf(stderr, "invariant failed: %s\npattern: %s\ntext: %s\n", what,
               quarn::json::Quote(pattern).c_str(), quarn::json::Quote(text).c_str());
  std::abort();
}

// Steering bytes, read one at a time; zero once used up.
class Choices {
 public:
  explicit Choices(std::string_view bytes) : bytes_(bytes) {}
  unsigned Next() { return pos_ < bytes_.size() ? static_cast<unsigned char>(bytes_[pos_++]) : 0; }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// What an escape stands for in a sample: a character of its kind, nothing
// for an assertion, else the escaped character itself.
std::string EscapeSample(char e) {
  switch (e) {
    case 's': return " ";
    case 'd': return "7";
    case 'w': return "w";
    case 'n': return "\n";
    case 't': return "\t";
    case 'S':
    case 'D':
    case 'W': return "#";
    case 'b':
    case 'B':
    case 'A':
    case 'z': return "";
    default: return std::string(1, e);
  }
}

// A text the pattern is likely to match, read off the pattern naively (no
// parse of its own, so that it shares no mistake with the screen): literals
// are copied, escapes give a character of their kind, a class gives a byte of
// its body, '.' a steered byte, and quantifiers and alternatives drop, keep
// or repeat what came before as the steering bytes say.
std::string SampleText(std::string_view p, Choices* ch) {
  constexpr size_t kMaxSample = 4096;  // stacked quantifiers double it each
  std::string out;
  size_t last = 0;  // where the last item began in `out`
  for (size_t i = 0; i < p.size() && out.size() <= kMaxSample; ++i) {
    char c = p[i];
    size_t begin = out.size();
    switch (c) {
      case '\\':
        if (++i < p.size()) out += EscapeSample(p[i]);
        break;
      case '[': {
        size_t j = i + 1;
        if (j < p.size() && p[j] == '^') ++j;
        size_t close = p.find(']', j + 1);
        if (close == std::string_view::npos) close = p.size();
        if (j < close) out.push_back(p[j + ch->Next() % (close - j)]);
        i = close;
        break;
      }
      case '.':
        out.push_back(static_cast<char>(ch->Next()));
        break;
      case '*':
      case '?':
      case '+': {
        std::string item = out.substr(last);
        unsigned n = ch->Next() % 3;  // 0, 1 or 2 copies
        if (c == '+' && n == 0) n = 1;
        out.resize(last);
        for (unsigned k = 0; k < n; ++k) out += item;
        continue;  // the repeated item stays the last one
      }
      case '|':
        if (ch->Next() & 1) return out;  // take the branch so far
        out.clear();                     // or what follows
        last = 0;
        continue;
      case '(':
        if (i + 1 < p.size() && p[i + 1] == '?') {
          while (i < p.size() && p[i] != ':' && p[i] != ')') ++i;
        }
        break;
      case ')':
      case '^':
      case '$':
        break;
      default: {
        // Sometimes the other case, or for "k" and "s" the characters outside
        // ASCII that fold to them.
        const unsigned n = ch->Next() & 7;
        const char lower = static_cast<char>(c | 0x20);
        if (n == 0) {
          out.push_back(static_cast<char>(c ^ 0x20));
        } else if (n == 1 && lower == 'k') {
          out += "\xE2\x84\xAA";  // KELVIN SIGN
        } else if (n == 1 && lower == 's') {
          out += "\xC5\xBF";  // LONG S
        } else {
          out.push_back(c);
        }
      }
    }
    if (out.size() != begin) last = begin;
  }
  return out;
}

// `text` with every occurrence of each required literal removed.
std::string Without(std::string text, const RequiredLiterals& literals) {
  for (const std::string& cut : literals.anyOf) {
    for (size_t at = 0; at + cut.size() <= text.size();) {
      const bool hit = literals.foldCase
                           ? quarn::text::HasPrefixFoldASCII(std::string_view(text).substr(at), cut)
                           : text.compare(at, cut.size(), cut) == 0;
      if (hit) {
        text.erase(at, cut.size());
      } else {
        ++at;
      }
    }
  }
  return text;
}

// Texts to try a pattern on: the steering bytes themselves, samples read off
// the pattern, and each with the required literals cut out.
std::vector<std::string> Texts(std::string_view pattern, std::string_view steer,
                               const RequiredLiterals& literals, Choices* choices) {
  std::vector<std::string> texts = {std::string(steer)};
  for (int k = 0; k < 4; ++k) {
    unsigned pre = choices->Next() % 4, post = choices->Next() % 4;
    texts.push_back(std::string(steer.substr(0, pre)) + SampleText(pattern, choices) +
                    std::string(steer.substr(0, post)));
  }
  if (!literals.anyOf.empty()) {
    for (size_t k = 0, n = texts.size(); k < n; ++k) texts.push_back(Without(texts[k], literals));
  }
  return texts;
}

// One rule of the Agent Policy catalog, chosen by the steering bytes.
void CheckCatalogRule(std::string_view steer, Choices* choices) {
  auto catalog = quarn::policy::LoadAgentPolicyRules();
  Check(catalog.ok(), "the catalog loads", "");
  const auto& rules = **catalog;
  const quarn::policy::CompiledAgentPolicyRule& rule = rules[choices->Next() % rules.size()];
  auto compiled = rule.Compiled();
  Check(compiled.ok(), "a catalog pattern compiles", rule.rule.pattern);
  for (const std::string& text : Texts(rule.rule.pattern, steer, rule.Screen(), choices)) {
    const bool want = rule.matcher != nullptr ? rule.matcher(text) : (*compiled)->Match(text);
    auto got = rule.Matches(text);
    Check(got.ok() && *got == want, "a catalog rule matches exactly what the engine matches",
          rule.rule.pattern, text);
    Check(!want || rule.Screen().MayMatch(text), "every catalog match holds a required literal",
          rule.rule.pattern, text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  // A rule's pattern has been through the JSON reader: valid UTF-8.
  const std::string pattern = quarn::text::ToValidUTF8(input.substr(0, nul));
  const std::string_view steer = nul == std::string_view::npos ? "" : input.substr(nul + 1);
  if (pattern.size() > 4096) return 0;

  Choices catalogChoices(steer);
  CheckCatalogRule(steer, &catalogChoices);

  const bool screened = quarn::policy::IsPlainPattern(pattern);
  auto engine = Regex::Compile(pattern);
  Check(!screened || engine.ok(), "screen passed a pattern the engine refuses", pattern);

  auto list = quarn::policy::CompileCharterRules(R"([{"tool":"*","pattern":)" +
                                                 quarn::json::Quote(pattern) + "}]");
  Check(list.ok() == engine.ok(), "rule list refused exactly when the engine refuses", pattern);
  if (!engine.ok()) return 0;
  Check(list->size() == 1 && list->front().rule.pattern == pattern, "pattern kept as written",
        pattern);

  const RequiredLiterals literals =
      screened ? quarn::policy::FindRequiredLiterals(pattern) : RequiredLiterals{};
  Choices choices(steer);
  const CompiledRule& rule = list->front();
  for (const std::string& text : Texts(pattern, steer, literals, &choices)) {
    const bool want = (*engine)->Match(text);
    auto got = rule.Matches(text);
    Check(got.ok(), "a screened pattern compiled on first use", pattern, text);
    Check(*got == want, "rule matches exactly what the engine matches", pattern, text);
    Check(!want || literals.MayMatch(text), "every match holds a required literal", pattern, text);
  }
  return 0;
}
