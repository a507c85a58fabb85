// A process-wide cache of compiled regular expressions, keyed by pattern text.
// Lookups share a reader lock; a miss compiles outside any lock and stores the
// result under the writer lock. Compile errors are not cached.
#ifndef QUARN_HOOK_REGEX_CACHE_H_
#define QUARN_HOOK_REGEX_CACHE_H_

#include <string>

#include "base/regex.h"
#include "base/result.h"

namespace quarn::hook {

// The compiled `pattern` (RE2 syntax, as written), or its compile error.
Result<RegexPtr> RegexpCompileCached(const std::string& pattern);

// Number of patterns held (tests).
size_t RegexCacheSizeForTesting();

}  // namespace quarn::hook

#endif  // QUARN_HOOK_REGEX_CACHE_H_
