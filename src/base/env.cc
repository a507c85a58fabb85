/*
 * Thin wrappers over getenv, setenv and unsetenv, plus a copy of environ that keeps only the first
 * entry for each name.
 */
#include "base/env.h"

#include <cstdlib>
#include <string_view>
#include <unordered_set>

extern char** environ;

namespace quarn::env {

std::string Get(const char* name) {
  const char* v = getenv(name);
  return v ? std::string(v) : std::string();
}

std::optional<std::string> Lookup(const char* name) {
  const char* v = getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool Set(const char* name, const std::string& value) {
  return setenv(name, value.c_str(), 1) == 0;
}

void Unset(const char* name) { unsetenv(name); }

std::vector<std::string> Environ() {
  std::vector<std::string> all;
  std::unordered_set<std::string_view> seen;
  // A null environ gives an empty list.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    // An entry without '=' has no name and is always kept. `seen` holds views into environ's own
    // strings, which stay valid for the loop.
    if (eq != std::string_view::npos && !seen.insert(kv.substr(0, eq)).second) continue;
    all.emplace_back(kv);
  }
  return all;
}

}  // namespace quarn::env
