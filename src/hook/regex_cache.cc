#include "hook/regex_cache.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace quarn::hook {

namespace {

// Never destroyed: background threads may still match while the process ends.
std::shared_mutex& regexCacheMu() {
  static auto* mu = new std::shared_mutex;
  return *mu;
}

std::map<std::string, RegexPtr, std::less<>>& regexCache() {
  static auto* cache = new std::map<std::string, RegexPtr, std::less<>>;
  return *cache;
}

}  // namespace

Result<RegexPtr> regexpCompileCached(const std::string& pattern) {
  {
    std::shared_lock<std::shared_mutex> read(regexCacheMu());
    auto it = regexCache().find(pattern);
    if (it != regexCache().end()) return it->second;
  }
  Result<RegexPtr> compiled = Regex::Compile(pattern);
  if (!compiled.ok()) return compiled.error();
  std::unique_lock<std::shared_mutex> write(regexCacheMu());
  regexCache()[pattern] = *compiled;
  return *compiled;
}

size_t regexCacheSizeForTesting() {
  std::shared_lock<std::shared_mutex> read(regexCacheMu());
  return regexCache().size();
}

}  // namespace quarn::hook
