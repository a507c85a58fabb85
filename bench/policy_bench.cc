// Policy core benchmarks: charter compilation and evaluation against the
// bare-RE2 floor for the same patterns, and the Bash classifiers, the
// recovery recogniser and allowlist, the Agent Policy floor, the protected
// paths and match string extraction on inputs from 100 B to 1 MiB.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/regex.h"
#include "policy/agent_policy_floor.h"
#include "policy/delete_taxonomy.h"
#include "policy/protected_paths.h"
#include "policy/recovery_recogniser.h"
#include "policy/recovery_safe_allowlist.h"
#include "policy/rules.h"
#include "policy/spawn_classifier.h"

namespace {

using quarn::policy::CompileCharterRules;
using quarn::policy::CompiledRule;
using quarn::policy::EvaluateRules;

// --- Charters ------------------------------------------------------------------

enum Scenario { kMatchAtEnd = 0, kNoMatch = 1, kMatchFirst = 2, kOtherTool = 3 };

// kDecidingCommand matches the deciding pattern but none of the filler patterns. kQuietCommand
// matches no pattern that any charter here holds.
constexpr char kDecidingPattern[] = R"(^deploy-final-target\b)";
constexpr char kDecidingCommand[] = "deploy-final-target --now";
constexpr char kQuietCommand[] = "ls -la /home/user/project";

// Chooses a filler shape by i % 4 and numbers it with i, so all fillers differ. For i = 5 it is
// case 1, the case-insensitive curl pattern ending in evil5\.example\.com.
std::string FillerPattern(int i) {
  std::string n = std::to_string(i);
  switch (i % 4) {
    case 0: return R"(^git\s+push\s+.*--force\b.*branch)" + n + "$";
    case 1: return R"((?i)curl\s+[^|]*evil)" + n + R"(\.example\.com)";
    case 2: return R"(rm\s+-rf\s+/srv/data)" + n + "/";
    default: return R"(\bkubectl\s+delete\s+ns-)" + n + R"(\b)";
  }
}

// One generated charter, with its patterns kept apart so the bare-RE2 floor can compile exactly
// what the rule engine compiles, plus the tool and JSON input of the call to evaluate.
struct Charter {
  std::vector<std::string> patterns;  // in charter order
  std::string json;
  std::string tool;
  std::string input;
};

// The scenario sets where a hit happens. kMatchAtEnd replaces the last filler, so a walk passes
// n-1 fillers first. kMatchFirst replaces the first filler and hits at once. kNoMatch keeps only
// fillers and uses the quiet command. kOtherTool uses tool Write. Both replacements need n of at
// least 1.
Charter MakeCharter(int n, int scenario) {
  Charter c;
  for (int i = 0; i < n; ++i) c.patterns.push_back(FillerPattern(i));
  if (scenario == kMatchAtEnd) c.patterns.back() = kDecidingPattern;
  if (scenario == kMatchFirst) c.patterns.front() = kDecidingPattern;
  quarn::json::Writer w;
  w.BeginArray();
  for (int i = 0; i < n; ++i) {
    // Every rule is for Bash and shares the same fixed strings; only its pattern and its id
    // (bench.0 to bench.n-1) vary.
    quarn::policy::CharterRule rule{"Bash", c.patterns[i], "deny", "deny", "benchmark rule",
                                    "bench." + std::to_string(i)};
    quarn::policy::WriteCharterRule(w, rule);
  }
  w.EndArray();
  c.json = w.Take();
  c.tool = scenario == kOtherTool ? "Write" : "Bash";
  // Both kNoMatch and kOtherTool send the quiet command, so under kOtherTool only the tool differs
  // from kNoMatch.
  std::string command = scenario == kNoMatch || scenario == kOtherTool ? kQuietCommand : kDecidingCommand;
  // json::Quote escapes the command, so the input is always a well-formed object with a single
  // command member.
  c.input = "{\"command\":" + quarn::json::Quote(command) + "}";
  return c;
}

// The floor matches against the text the rule engine extracts from the same input, so both sides
// see the same string.
std::string MatchText(const Charter& c) { return quarn::policy::ExtractMatchString(c.input); }

// Yields 4 scenarios by 4 sizes, 16 argument pairs per benchmark, reported in microseconds.
void CharterArgs(benchmark::internal::Benchmark* b) {
  for (int scenario : {kMatchAtEnd, kNoMatch, kMatchFirst, kOtherTool}) {
    for (int n : {10, 100, 1000, 10000}) b->Args({n, scenario});
  }
  b->ArgNames({"rules", "scenario"})->Unit(benchmark::kMicrosecond);
}

// CompileCharterRules alone.
void BM_PolicyCompile(benchmark::State& state) {
  // The charter and its JSON are built before the loop, so only compilation is timed.
  Charter c = MakeCharter(state.range(0), state.range(1));
  for (auto _ : state) {
    auto rules = CompileCharterRules(c.json);
    benchmark::DoNotOptimize(rules);
  }
}
BENCHMARK(BM_PolicyCompile)->Apply(CharterArgs);

// What a hook process pays per call: compile the charter, evaluate one call.
void BM_PolicyCompileEvaluate(benchmark::State& state) {
  Charter c = MakeCharter(state.range(0), state.range(1));
  for (auto _ : state) {
    auto rules = CompileCharterRules(c.json);
    auto result = EvaluateRules(*rules, c.tool, c.input, "approve");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_PolicyCompileEvaluate)->Apply(CharterArgs);

// Evaluation against a list whose patterns are already compiled.
void BM_PolicyEvaluateWarm(benchmark::State& state) {
  Charter c = MakeCharter(state.range(0), state.range(1));
  auto rules = CompileCharterRules(c.json);
  // One untimed evaluation before the loop means any rule compiled on first use is already
  // compiled, and the loop times evaluation alone.
  EvaluateRules(*rules, c.tool, c.input, "approve");
  for (auto _ : state) {
    auto result = EvaluateRules(*rules, c.tool, c.input, "approve");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_PolicyEvaluateWarm)->Apply(CharterArgs);

// --- The bare-RE2 floor -----------------------------------------------------------
// Same engine options as the Regex wrapper for charter patterns.
RE2::Options FloorOptions() {
  // The 64 MiB limit is int64_t{64} << 20 = 67,108,864 bytes; the shift is done in 64 bits.
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(int64_t{64} << 20);
  return o;
}

std::vector<std::unique_ptr<RE2>> FloorCompile(const Charter& c) {
  std::vector<std::unique_ptr<RE2>> res;
  res.reserve(c.patterns.size());
  // Every pattern is compiled up front, with no screening or lazy compile, which makes this the
  // floor the rule engine is compared against.
  for (const std::string& p : c.patterns) res.push_back(std::make_unique<RE2>(p, FloorOptions()));
  return res;
}

// Matches in charter order until the first hit, as a rule walk does (no
// pattern is needed for a call of another tool).
bool FloorMatch(const std::vector<std::unique_ptr<RE2>>& res, const Charter& c, const std::string& text) {
  // Under kOtherTool the tool is Write, so the function returns false without touching a pattern.
  // All charter rules here are for Bash.
  if (c.tool != "Bash") return false;
  for (const auto& re : res) {
    // PartialMatch looks for a match anywhere in the text, so only a pattern's own ^ and $ anchors
    // tie it to a position.
    if (RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

void BM_RE2Compile(benchmark::State& state) {
  Charter c = MakeCharter(state.range(0), state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(FloorCompile(c));
}
BENCHMARK(BM_RE2Compile)->Apply(CharterArgs);

void BM_RE2CompileMatch(benchmark::State& state) {
  Charter c = MakeCharter(state.range(0), state.range(1));
  std::string text = MatchText(c);
  for (auto _ : state) {
    // Compiles and matches on every pass; this is the floor counterpart of
    // BM_PolicyCompileEvaluate.
    auto res = FloorCompile(c);
    benchmark::DoNotOptimize(FloorMatch(res, c, text));
  }
}
BENCHMARK(BM_RE2CompileMatch)->Apply(CharterArgs);

void BM_RE2MatchWarm(benchmark::State& state) {
  Charter c = MakeCharter(state.range(0), state.range(1));
  std::string text = MatchText(c);
  // Compiles once, outside the loop; this is the floor counterpart of BM_PolicyEvaluateWarm.
  auto res = FloorCompile(c);
  for (auto _ : state) benchmark::DoNotOptimize(FloorMatch(res, c, text));
}
BENCHMARK(BM_RE2MatchWarm)->Apply(CharterArgs);

// The Regex wrapper's compile of the same patterns, to separate its share
// from the rule engine's.
void BM_RegexWrapperCompile(benchmark::State& state) {
  Charter c = MakeCharter(state.range(0), state.range(1));
  for (auto _ : state) {
    std::vector<quarn::RegexPtr> res;
    // The compile result is dereferenced without a check, which relies on every filler and the
    // deciding pattern compiling.
    for (const std::string& p : c.patterns) res.push_back(*quarn::Regex::Compile(p));
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_RegexWrapperCompile)->Apply(CharterArgs);

// --- Commands of growing size -------------------------------------------------------

enum Kind {
  // Each value is passed as the second benchmark argument and chosen by the switch in MakeCommand.
  // Every kind repeats one short unit up to the requested size.
  kPlain,
  kSpaces,
  kQuotes,
  kRFlags,
  kNestedShell,
  kMktempChain,
  kBoundedChain,
  kExpansions,
  kSimpleCommands,
  kLiteralSubstitutions
};

// Starts from `head`, appends whole units until the size is reached or passed, then truncates to
// exactly `size`, so the last unit may be cut. For kRFlags at 100 bytes, "rm " plus 32 units is 99
// bytes, one more unit makes 102, and the cut leaves a lone "-" at the end. The kind must be one
// of the Kind values.
std::string MakeCommand(size_t size, int kind) {
  std::string_view head, unit;
  switch (kind) {
    case kPlain: head = ""; unit = "git status && ls -la src/ ; "; break;
    case kSpaces: head = "rm"; unit = " "; break;
    case kQuotes: head = "quarn status"; unit = " \"a 'b"; break;
    case kRFlags: head = "rm "; unit = "-r "; break;
    // Each unit opens another nested sh -c quote and none is ever closed, so nesting grows with
    // size.
    case kNestedShell: head = ""; unit = "sh -c \"env X=1 sh -c '"; break;
    case kMktempChain: head = "mktemp "; unit = "rm -r $"; break;
    case kBoundedChain: head = ""; unit = "rm -rf /tmp/a /var/tmp/b && "; break;
    case kExpansions: head = ""; unit = "cp -r {src,lib}/x{1..3} $'a\\tb' \\\n&& "; break;
    case kSimpleCommands:
      head = "";
      unit = "(cd src&&make)|grep x;echo $(date) ";
      break;
    case kLiteralSubstitutions:
      head = "";
      unit = "let 'a[$(date)]=1' \"b[\\`id\\`]\"; ";
      break;
  }
  std::string s(head);
  while (s.size() < size) s.insert(s.end(), unit.begin(), unit.end());
  s.resize(size);
  return s;
}

// Yields 10 kinds by 3 sizes (100 B, 10 KiB = 10,240 B, 1 MiB = 1,048,576 B), 30 argument pairs
// per benchmark.
void SizeArgs(benchmark::internal::Benchmark* b) {
  for (int kind : {kPlain, kSpaces, kQuotes, kRFlags, kNestedShell, kMktempChain, kBoundedChain,
                   kExpansions, kSimpleCommands, kLiteralSubstitutions}) {
    for (int size : {100, 10 << 10, 1 << 20}) b->Args({size, kind});
  }
  b->ArgNames({"bytes", "kind"})->Unit(benchmark::kMicrosecond);
}

// Wraps a command as a Bash tool input. Quote escapes the quotes, backslashes and newlines that
// several kinds contain.
std::string AsInput(const std::string& command) {
  return "{\"command\":" + quarn::json::Quote(command) + "}";
}

void BM_ExtractMatchString(benchmark::State& state) {
  std::string input = AsInput(MakeCommand(state.range(0), state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(quarn::policy::ExtractMatchString(input));
  // Throughput is counted on the command's length, not on the JSON input, which escaping makes
  // longer.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExtractMatchString)->Apply(SizeArgs);

// An input without a command member: the whole object is rendered.
void BM_ExtractMatchStringRender(benchmark::State& state) {
  // The command text moves into a "pattern" member, next to a string and an array of mixed
  // scalars, so there is no command member to pick.
  std::string input = "{\"pattern\":" + quarn::json::Quote(MakeCommand(state.range(0), state.range(1))) +
                      ",\"glob\":\"*.md\",\"n\":[1,2.5,true,null]}";
  for (auto _ : state) benchmark::DoNotOptimize(quarn::policy::ExtractMatchString(input));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExtractMatchStringRender)->Apply(SizeArgs);

void BM_ClassifyChildAgentSpawn(benchmark::State& state) {
  std::string command = MakeCommand(state.range(0), state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(quarn::policy::ClassifyChildAgentSpawn(command));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ClassifyChildAgentSpawn)->Apply(SizeArgs);

void BM_ClassifyDeleteCommand(benchmark::State& state) {
  std::string command = MakeCommand(state.range(0), state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(quarn::policy::ClassifyDeleteCommand(command));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ClassifyDeleteCommand)->Apply(SizeArgs);

void BM_RecoveryRecogniser(benchmark::State& state) {
  std::string input = AsInput(MakeCommand(state.range(0), state.range(1)));
  for (auto _ : state) {
    // The recogniser gets the tool name and the whole JSON input, not the bare command.
    benchmark::DoNotOptimize(quarn::policy::IsSanctionedQuarnRecoveryCommand("Bash", input));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RecoveryRecogniser)->Apply(SizeArgs);

void BM_RecoverySafeAllowlist(benchmark::State& state) {
  std::string input = AsInput(MakeCommand(state.range(0), state.range(1)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(quarn::policy::MatchRecoverySafeAction("Bash", input));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RecoverySafeAllowlist)->Apply(SizeArgs);

// The catastrophic floor on a Bash call: the recogniser, then every rule of
// profile "low" on the command as written and on its second reading.
void BM_CatastrophicFloor(benchmark::State& state) {
  std::string input = AsInput(MakeCommand(state.range(0), state.range(1)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        quarn::policy::EvaluateCatastrophicFloor("Bash", input, "autonomous"));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CatastrophicFloor)->Apply(SizeArgs);

// The protected paths of a Bash call, one listed path that it does not touch.
void BM_MatchingProtectedPath(benchmark::State& state) {
  std::string input = AsInput(MakeCommand(state.range(0), state.range(1)));
  // The single protected path is a sibling of the working directory passed below, and no generated
  // command contains "vault".
  const std::vector<std::string> paths = {"/home/u/vault"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        quarn::policy::MatchingProtectedPathWithHome("Bash", input, "/home/u/project", paths,
                                                     "/home/u"));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MatchingProtectedPath)->Apply(SizeArgs);

// The whole Bash path: recogniser, one non-matching rule, both classifiers.
void BM_EvaluateBashCommand(benchmark::State& state) {
  std::string input = AsInput(MakeCommand(state.range(0), state.range(1)));
  // A single Bash rule whose anchored pattern needs "never-matches-" and a digit at the start. No
  // generated command begins that way, so every evaluation walks the rule without a hit. The
  // doubled backslash is a JSON escape for \d.
  auto rules = CompileCharterRules(R"([{"tool":"Bash","pattern":"^never-matches-\\d","verdict":"deny"}])");
  for (auto _ : state) benchmark::DoNotOptimize(EvaluateRules(*rules, "Bash", input, "approve"));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EvaluateBashCommand)->Apply(SizeArgs);

}  // namespace

// Google Benchmark's macro supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
