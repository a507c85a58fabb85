/*
 * Runs the lint-charter command: it parses the arguments and reads one file up to a size bound.
 * ExtractCharterRules then pulls out the raw rules array text, which is handed to
 * policy::LintCharterRules. Each finding is printed as a block, followed by a tally of errors and
 * warnings. JsonKind supplies the short kind names used in the extraction refusals. Read, extract
 * and lint failures each exit kExitNoInput; the findings and --strict decide between 0 and 1.
 */
#include "setup/lint_charter.h"

#include "base/file.h"
#include "base/http.h"
#include "base/json.h"
#include "base/output.h"
#include "base/text.h"
#include "policy/charter_lint.h"

namespace quarn::setup {
namespace {

// The largest charter file read: no larger charter reaches the hook, which
// reads a gateway answer up to this many bytes.
constexpr size_t kCharterFileMaxBytes = http::kMaxAnswerBody;

// Printed as the first help line, and alone on errOut when no path is given.
constexpr char kUsageLine[] = "usage: quarn-hook lint-charter [--strict] <charter.json>\n";
constexpr const char* kHelp[] = {
    kUsageLine,
    "  reads a charter artifact (or a bare rules array) and reports\n",
    "  any rule whose regex is invalid or RE2-incompatible.\n",
    "  --strict: also fail (exit 1) on warn-severity findings.\n",
};

constexpr char kNotRules[] =
    "expected a charter object with a \"rules\" array, or a bare rules array";

// Checks only the first non-space character, not whether the array is well formed.
bool BeginsWithBracket(std::string_view data) {
  std::string_view t = text::TrimSpace(data);
  return !t.empty() && t.front() == '[';
}

}  // namespace

// Classifies by the first character after trimming, so " [1" is "an array" although cut off. Only
// the exact words null, true and false get their own names; "nullx" and "12" fall to "a scalar".
std::string JsonKind(std::string_view raw) {
  std::string_view t = text::TrimSpace(raw);
  if (t.empty()) return "empty input";
  if (t.front() == '[') return "an array";
  if (t.front() == '{') return "an object";
  if (t.front() == '"') return "a string";
  if (t == "null") return "null";
  if (t == "true" || t == "false") return "a boolean";
  return "a scalar";
}

// Only a wholly parsed object with a "rules" member takes the first path. An object without one,
// or a cut-off object, falls through. Because it does not start with '[', it gets kNotRules with
// "got an object".
Result<std::string> ExtractCharterRules(std::string_view data) {
  // A charter object: its "rules" member, whatever it holds, decides.
  Result<json::Value> doc = json::ParseWhole(data);
  if (doc.ok() && doc->IsObject()) {
    if (const json::Value* rules = doc->Find("rules")) {
      // A rules member that is not text beginning with '[' is refused, and JsonKind names what it
      // is instead.
      if (!BeginsWithBracket(rules->raw)) {
        return Error("charter \"rules\" must be a JSON array, got " + JsonKind(rules->raw));
      }
      // Returns the member's own raw text, so inner spacing is kept.
      return std::string(rules->raw);
    }
  }
  // A bare rules array.
  if (BeginsWithBracket(data)) {
    // The text starts with '[' but does not parse as a whole, as with "[1] [2]" or a cut-off
    // array, so the parse error is wrapped under kNotRules.
    if (!doc.ok()) return doc.error().Wrap(kNotRules);
    // Returned unchanged, surrounding whitespace included; the elements are only checked later by
    // LintCharterRules.
    return std::string(data);
  }
  return Error(std::string(kNotRules) + ", got " + JsonKind(data));
}

int RunLintCharter(const std::vector<std::string>& argv, const output::Sink& out,
                   const output::Sink& errOut) {
  bool strict = false;
  std::string path;
  // --strict counts wherever it appears. Help returns at once, but an extra argument seen earlier
  // refuses first. Any other argument, even "-x" or "", fills the path only while the path is
  // empty, so "", clean ends with clean as the path.
  for (const std::string& arg : argv) {
    if (arg == "--strict") {
      strict = true;
    } else if (arg == "-h" || arg == "--help") {
      for (const char* line : kHelp) out(line);
      return 0;
    } else if (path.empty()) {
      path = arg;
    } else {
      errOut("unexpected extra argument: " + arg + "\n");
      return output::kExitUsage;
    }
  }
  // No usable path was given (no arguments, only --strict, or only "").
  if (path.empty()) {
    errOut(kUsageLine);
    return output::kExitUsage;
  }

  // The size bound refuses a larger file as unreadable rather than reading it whole.
  Result<std::string> data = file::ReadUserFile(path, kCharterFileMaxBytes);
  if (!data.ok()) {
    errOut("cannot read charter file " + text::Quote(path) + ": " + data.error().message() + "\n");
    return kExitNoInput;
  }
  Result<std::string> rules = ExtractCharterRules(*data);
  if (!rules.ok()) {
    errOut("cannot parse charter " + text::Quote(path) + ": " + rules.error().message() + "\n");
    return kExitNoInput;
  }
  Result<std::vector<policy::RuleLintFinding>> findings = policy::LintCharterRules(*rules);
  if (!findings.ok()) {
    errOut("invalid charter rules in " + text::Quote(path) + ": " + findings.error().message() +
           "\n");
    return kExitNoInput;
  }

  if (findings->empty()) {
    out("lint-charter: OK \xE2\x80\x94 " + path + " has no invalid or RE2-incompatible rules\n");
    return 0;
  }
  int errors = 0, warnings = 0;
  for (const policy::RuleLintFinding& f : *findings) {
    // Any severity other than the error one is counted as a warning.
    if (f.severity == policy::kLintSeverityError) {
      ++errors;
    } else {
      ++warnings;
    }
    out("\n[" + f.severity + "] rule " + text::Quote(f.ruleID) + " (" + f.kind + ")\n");
    out("  pattern: " + f.pattern + "\n");
    out("  problem: " + f.message + "\n");
    out("  fix:     " + f.hint + "\n");
  }
  out("\nlint-charter: " + std::to_string(errors) + " error(s), " + std::to_string(warnings) +
      " warning(s)\n");
  // Errors always give 1; warnings give 1 only under --strict.
  return (errors > 0 || (strict && warnings > 0)) ? 1 : 0;
}

}  // namespace quarn::setup
