// Environment variables.
#ifndef QUARN_BASE_ENV_H_
#define QUARN_BASE_ENV_H_

#include <optional>
#include <string>

namespace quarn::env {

// "" when unset.
std::string Get(const char* name);
// nullopt when unset.
std::optional<std::string> Lookup(const char* name);
bool Set(const char* name, const std::string& value);
void Unset(const char* name);

}  // namespace quarn::env

#endif  // QUARN_BASE_ENV_H_
