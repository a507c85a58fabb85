/*
 * Memoises compiled regular expressions for the whole process in one map guarded by a
 * reader-writer lock. A hit takes only the shared lock. A miss compiles with no lock held, then
 * stores the result under the exclusive lock.
 */
#include "hook/regex_cache.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace quarn::hook {

namespace {

// Never destroyed: background threads may still match while the process ends.
std::shared_mutex& RegexCacheMu() {
  static auto* mu = new std::shared_mutex;
  return *mu;
}

std::map<std::string, RegexPtr, std::less<>>& RegexCache() {
  static auto* cache = new std::map<std::string, RegexPtr, std::less<>>;
  return *cache;
}

}  // namespace

Result<RegexPtr> RegexpCompileCached(const std::string& pattern) {
  {
    std::shared_lock<std::shared_mutex> read(RegexCacheMu());
    auto it = RegexCache().find(pattern);
    if (it != RegexCache().end()) return it->second;
  }
  // When two callers miss on one pattern together, both compile it. The later store replaces the
  // earlier one, and each caller returns its own object.
  Result<RegexPtr> compiled = Regex::Compile(pattern);
  if (!compiled.ok()) return compiled.error();
  std::unique_lock<std::shared_mutex> write(RegexCacheMu());
  RegexCache()[pattern] = *compiled;
  return *compiled;
}

size_t RegexCacheSizeForTesting() {
  std::shared_lock<std::shared_mutex> read(RegexCacheMu());
  return RegexCache().size();
}

}  // namespace quarn::hook
