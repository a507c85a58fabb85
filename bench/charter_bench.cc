// The charter load of one `pre` call from a warm cache: read the cache file,
// decode the entry, validate it, compile its rules. Baselines beside it: one
// JSON parse of the same file, and the rule engine alone on its rules.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "hook/charter.h"
#include "hook/charter_cache.h"
#include "policy/rules.h"
#include "tests/support/fake_clock.h"

namespace {

using namespace quarn;

// Builds a JSON array of `n` rules that cycles through four shapes by i % 4: a Bash deny, a Write
// escalate, an any-tool escalate and a WebFetch approve. Each pattern and rule_id carries i, so no
// two rules are alike. For n = 2 the array holds "bash-0" and "write-1".
std::string RulesJSON(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    std::string id = std::to_string(i);
    switch (i % 4) {
      case 0:
        // The doubled backslashes are JSON escapes, so the decoded pattern holds single ones such
        // as \w.
        out += R"({"tool":"Bash","pattern":"^tool)" + id +
               R"( .*--force(=\\w+)?$","verdict":"deny","fallback":"deny","reason":"no force )" +
               id + R"(","rule_id":"bash-)" + id + "\"}";
        break;
      case 1:
        out += R"({"tool":"Write","pattern":"/srv/app)" + id +
               R"(/.*\\.(env|pem)$","verdict":"escalate","fallback":"deny","rule_id":"write-)" +
               id + "\"}";
        break;
      case 2:
        out += R"({"tool":"*","pattern":"secret)" + id +
               R"(","verdict":"escalate","reason":"secret","rule_id":"any-)" + id + "\"}";
        break;
      default:
        out += R"({"tool":"WebFetch","pattern":"^https://host)" + id +
               R"(\\.example\\.com/","verdict":"approve","fallback":"approve","rule_id":"fetch-)" +
               id + "\"}";
    }
  }
  return out + "]";
}

// A HOME holding a fresh cached charter of `n` rules for tenant "org-1".
struct WarmCache {
  explicit WarmCache(int n) {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the template sits in a writable
    // std::string. The constructor aborts if it fails, since no run can proceed without the
    // directory.
    std::string dir = std::filesystem::temp_directory_path().string() + "/quarn-bench-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) abort();
    root = dir;
    // HOME points at the temporary root, so the cache entry stored below and the file at `path`
    // both live under it.
    env::Set("HOME", root);
    env::Unset("QUARN_API_KEY");
    // The fake clock is installed before the entry is stored and stays in place until the
    // destructor. Its time of 2026-03-01T12:00:00Z falls between issuedAt and expiresAt.
    SetClockForTesting(&clock);
    hook::CharterCacheEntry e;
    e.orgID = "org-1";
    e.charterID = "bench";
    e.policyEpoch = 3;
    e.issuedAt = "2026-03-01T11:00:00Z";
    e.expiresAt = "2027-03-01T11:00:00Z";
    e.rules = RulesJSON(n);
    e.defaultVerdict = "approve";
    hook::SetCachedCharter(&e);
    path = file::Join({root, ".config/quarn/default/org-1/charter_cache.json"});
  }
  ~WarmCache() {
    // The clock is unset before the directory is removed. remove_all takes an error_code, so a
    // failed cleanup does not throw from the destructor.
    SetClockForTesting(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // 2026-03-01T12:00:00Z
  quarn::testing::FakeClock clock{WallTime(std::chrono::seconds(1772366400))};
  std::string root, path;
};

void BM_WarmCacheCharterLoad(benchmark::State& state) {
  WarmCache warm(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Clearing the compiled rules on every pass makes each iteration pay for compilation again
    // instead of reusing the first pass's rules.
    hook::ActiveCompiledRules().clear();  // a fresh process has compiled nothing
    auto entry = hook::FetchActiveCharter("", "http://127.0.0.1:1", "org-1");
    // A pass counts only if an entry came back and exactly `n` rules were compiled. Otherwise the
    // run is marked as failed and the loop stops.
    if (!entry || hook::ActiveCompiledRules().size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("warm cache not used");
      break;
    }
    benchmark::DoNotOptimize(entry);
  }
  // Records `n` so that Complexity() at registration can fit the time against the rule count.
  state.SetComplexityN(state.range(0));
}

void BM_ParseCacheFileOnce(benchmark::State& state) {
  WarmCache warm(static_cast<int>(state.range(0)));
  // The file is read once, outside the loop, so only the parse is timed. The dereference assumes
  // the read succeeded.
  std::string data = *file::ReadFile(warm.path, file::kNoLimit);
  for (auto _ : state) benchmark::DoNotOptimize(json::ParseWhole(data));
}

void BM_CompileRulesOnly(benchmark::State& state) {
  // Uses the same rules text the cache holds, compiled with no file read, decoding or validation
  // around it.
  std::string rules = RulesJSON(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(policy::CompileCharterRules(rules));
}

BENCHMARK(BM_WarmCacheCharterLoad)->Arg(10)->Arg(100)->Arg(1000)->Complexity();
BENCHMARK(BM_ParseCacheFileOnce)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_CompileRulesOnly)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
