// Byte masks: where the bytes of a few small sets stand in a text, 64 bytes
// at a time, for scanners that decide from the positions of a handful of
// characters. Bit k of a block's mask stands for byte k of the block. On
// x86-64 with AVX-512BW, AVX2 or SSE2 (whichever is the widest the processor
// has), elsewhere a plain loop; all give the same masks. A ByteMasks is
// read-only once made: safe from any thread.
#ifndef QUARN_BASE_BYTE_MASKS_H_
#define QUARN_BASE_BYTE_MASKS_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace quarn::text {

// The bytes of one set: those it names, and those from `from` to `to` when
// from <= to.
struct ByteSet {
  std::string_view bytes;
  unsigned char from = 1;
  unsigned char to = 0;
};

class ByteMasks {
 public:
  static constexpr size_t kBlock = 64;
  static constexpr size_t kMaxSets = 16;
  static constexpr size_t kMaxBytes = 48;  // named bytes over all sets

  // The instructions a block is read with, the widest last.
  enum class Simd { kNone, kSse2, kAvx2, kAvx512 };

  // Reads with the widest instructions the processor has, `most` at most.
  // Aborts on more sets or named bytes than the limits: the sets are fixed
  // in the program.
  explicit ByteMasks(std::span<const ByteSet> sets, Simd most = Simd::kAvx512);
  explicit ByteMasks(std::initializer_list<ByteSet> sets, Simd most = Simd::kAvx512)
      : ByteMasks(std::span<const ByteSet>(sets.begin(), sets.size()), most) {}

  size_t sets() const { return sets_; }
  Simd simd() const { return simd_; }

  // The masks of the block of `text` that starts at `at` (< text.size()),
  // one per set in order; bits past the text's end are clear. Returns the
  // block's size: kBlock, or what is left of the text.
  size_t Block(std::string_view text, size_t at, uint64_t* masks) const;

 private:
  struct Set {
    size_t first = 0;  // its named bytes: bytes_[first, first + count)
    size_t count = 0;
    unsigned char from = 1;
    unsigned char to = 0;
  };
  // A whole block (but for the plain loop, which reads `size` bytes).
  void BlockPlain(const unsigned char* p, size_t size, uint64_t* masks) const;
  void BlockSse2(const unsigned char* p, uint64_t* masks) const;
  void BlockAvx2(const unsigned char* p, uint64_t* masks) const;
  void BlockAvx512(const unsigned char* p, uint64_t* masks) const;

  Simd simd_;
  size_t sets_ = 0;
  size_t byteCount_ = 0;
  std::array<Set, kMaxSets> set_{};
  std::array<unsigned char, kMaxBytes> bytes_{};
  std::array<uint16_t, 256> table_{};  // the sets each byte is in, one bit per set
};

}  // namespace quarn::text

#endif  // QUARN_BASE_BYTE_MASKS_H_
