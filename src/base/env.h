// Environment variables.
#ifndef QUARN_BASE_ENV_H_
#define QUARN_BASE_ENV_H_

#include <optional>
#include <string>
#include <vector>

namespace quarn::env {

// "" when unset.
std::string Get(const char* name);
// nullopt when unset.
std::optional<std::string> Lookup(const char* name);
bool Set(const char* name, const std::string& value);
void Unset(const char* name);
// The whole environment as "NAME=value" entries in their order, each name at
// its first entry only (a later duplicate is what getenv never sees).
std::vector<std::string> Environ();

}  // namespace quarn::env

#endif  // QUARN_BASE_ENV_H_
