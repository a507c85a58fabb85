#include "base/env.h"

#include <cstdlib>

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

}  // namespace quarn::env
