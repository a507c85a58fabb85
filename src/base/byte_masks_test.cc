#include "base/byte_masks.h"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>

namespace quarn::text {
namespace {

// Each block's masks say exactly which bytes are in which set.
void ExpectMasks(const ByteMasks& masks, std::span<const ByteSet> sets) {
  ASSERT_EQ(masks.sets(), sets.size());
  auto in = [&](size_t set, unsigned char c) {
    const ByteSet& s = sets[set];
    return s.bytes.find(static_cast<char>(c)) != std::string_view::npos ||
           (s.from <= s.to && c >= s.from && c <= s.to);
  };
  std::mt19937 rng(20261213);
  for (int round = 0; round < 300; ++round) {
    std::string text(rng() % 300 + 1, '\0');
    for (char& c : text) {
      c = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : " \t;&|/az09!\xff\x80"[rng() % 14]);
    }
    for (size_t at = 0; at < text.size();) {
      uint64_t got[ByteMasks::kMaxSets];
      const size_t size = masks.Block(text, at, got);
      ASSERT_EQ(size, std::min<size_t>(ByteMasks::kBlock, text.size() - at));
      for (size_t s = 0; s < masks.sets(); ++s) {
        uint64_t want = 0;
        for (size_t k = 0; k < size; ++k) {
          if (in(s, static_cast<unsigned char>(text[at + k]))) want |= uint64_t{1} << k;
        }
        ASSERT_EQ(got[s], want) << "set " << s << " at " << at;
      }
      at += size;
    }
  }
}

// At every length and offset, for sets of named bytes, a range, both, and
// the bytes at the ends of the byte values, with each of the instructions
// the processor has.
TEST(ByteMasksTest, MarksEachByteOfEachSet) {
  const ByteSet kSets[] = {
      {" \t"},          {";&|"},         {"/"},
      {"", 'a', 'z'},   {"!", '0', '9'}, {std::string_view("\0\xff", 2)},
      {"", 0x80, 0xff},
  };
  for (ByteMasks::Simd simd : {ByteMasks::Simd::kNone, ByteMasks::Simd::kSse2,
                               ByteMasks::Simd::kAvx2, ByteMasks::Simd::kAvx512}) {
    SCOPED_TRACE(static_cast<int>(simd));
    const ByteMasks masks({kSets[0], kSets[1], kSets[2], kSets[3], kSets[4], kSets[5], kSets[6]},
                          simd);
    EXPECT_LE(masks.simd(), simd);
    ExpectMasks(masks, kSets);
  }
}

}  // namespace
}  // namespace quarn::text
