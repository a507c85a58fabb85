// Generated Unicode property tables (see scripts/gen_unicode_tables.py).
#ifndef QUARN_BASE_UNICODE_TABLES_H_
#define QUARN_BASE_UNICODE_TABLES_H_

#include <cstddef>
#include <cstdint>

namespace quarn::text::internal {

struct RuneRange {
  uint32_t lo;
  uint32_t hi;  // inclusive
};

// Sorted, disjoint ranges of the runes text::IsPrint accepts.
extern const RuneRange kPrintRanges[];
extern const size_t kPrintRangesCount;

}  // namespace quarn::text::internal

#endif  // QUARN_BASE_UNICODE_TABLES_H_
