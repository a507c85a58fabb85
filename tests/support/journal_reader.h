// Reading a conformance gate's receipt journal in tests.
#ifndef QUARN_TESTS_SUPPORT_JOURNAL_READER_H_
#define QUARN_TESTS_SUPPORT_JOURNAL_READER_H_

#include <string>
#include <utility>
#include <vector>

#include "conformance/journal.h"
#include "conformance/state.h"
#include "tests/support/charter_testenv.h"
#include "tests/support/json_lines.h"

namespace quarn::testing {

// The receipts of the gate's journal, in order; a line that does not decode
// is passed over.
inline std::vector<conformance::ConformanceReceipt> ReadJournal(
    const conformance::ConformanceGate& g) {
  std::vector<conformance::ConformanceReceipt> out;
  for (const std::string& line : Lines(StateEnv::Read(g.Path(conformance::kJournalFileName)))) {
    Result<conformance::ConformanceReceipt> r = conformance::DecodeConformanceReceipt(line);
    if (r.ok()) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace quarn::testing

#endif  // QUARN_TESTS_SUPPORT_JOURNAL_READER_H_
