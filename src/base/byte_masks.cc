/*
 * Builds, at construction, a 256-entry table of the sets each byte is in, plus a flat list of
 * every set's named bytes and its range, then answers each Block call with one 64-bit mask per
 * set. The instruction path is fixed at construction as the narrower of the caller's cap and what
 * the processor reports. The plain path reads the table byte by byte, while the vector paths
 * compare against each named byte and test the range with a wrapping subtract. A short last block
 * is copied into a zero-padded buffer so the vector paths can always load 64 bytes, and the bits
 * past its size are cleared afterwards.
 */
#include "base/byte_masks.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUARN_BYTE_MASKS_X86 1
#endif

namespace quarn::text {
namespace {

// Asked at run time. SSE2 is part of every x86-64 processor, so it is the floor and needs no
// check.
ByteMasks::Simd Supported() {
#if QUARN_BYTE_MASKS_X86
  if (__builtin_cpu_supports("avx512bw")) return ByteMasks::Simd::kAvx512;
  if (__builtin_cpu_supports("avx2")) return ByteMasks::Simd::kAvx2;
  return ByteMasks::Simd::kSse2;
#else
  return ByteMasks::Simd::kNone;
#endif
}

}  // namespace

// The enum runs kNone < kSse2 < kAvx2 < kAvx512, so std::min picks the narrower of `most` and what
// the processor has.
ByteMasks::ByteMasks(std::span<const ByteSet> sets, Simd most)
    : simd_(std::min(most, Supported())) {
  // Checked before set_[sets_] is written. sets_ is both a set's index and its bit in the 16-bit
  // table_ entries.
  if (sets.size() > kMaxSets) std::abort();
  for (const ByteSet& s : sets) {
    Set& set = set_[sets_];
    set.first = byteCount_;
    set.count = s.bytes.size();
    set.from = s.from;
    set.to = s.to;
    // Checked before any byte is copied, so bytes_ never overruns; for example, two sets of 30
    // named bytes abort on the second.
    if (byteCount_ + s.bytes.size() > kMaxBytes) std::abort();
    for (char c : s.bytes) {
      bytes_[byteCount_++] = static_cast<unsigned char>(c);
      table_[static_cast<unsigned char>(c)] |= static_cast<uint16_t>(1u << sets_);
    }
    // The default from = 1, to = 0 means no range, and the from <= to test keeps the loop off
    // then. c is unsigned int, so to = 255 ends at c = 256 instead of wrapping.
    for (unsigned c = s.from; s.from <= s.to && c <= s.to; ++c) {
      table_[c] |= static_cast<uint16_t>(1u << sets_);
    }
    ++sets_;
  }
}

size_t ByteMasks::Block(std::string_view text, size_t at, uint64_t* masks) const {
  // min(bytes left, 64); `at` must be below text.size(), so this is at least 1.
  const size_t size = text.size() - at < kBlock ? text.size() - at : kBlock;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
  alignas(64) unsigned char tail[kBlock];
  // The vector paths always load 64 bytes, so a short tail is copied into a zeroed buffer instead
  // of being read past the text. The plain path reads only `size` bytes and needs no copy.
  if (size < kBlock && simd_ != Simd::kNone) {
    std::memset(tail, 0, sizeof tail);
    std::memcpy(tail, p, size);
    p = tail;
  }
  switch (simd_) {
    case Simd::kNone:
      BlockPlain(p, size, masks);
      // Returns at once because BlockPlain sets no bit at or past `size`.
      return size;
    case Simd::kSse2:
      BlockSse2(p, masks);
      break;
    case Simd::kAvx2:
      BlockAvx2(p, masks);
      break;
    case Simd::kAvx512:
      BlockAvx512(p, masks);
      break;
  }
  // Padding zeros still match a set holding byte 0 or a range from 0, so their bits are cleared.
  // Here size < 64, so the shift is defined; size 5 keeps mask 0x1F.
  if (size < kBlock) {
    for (size_t s = 0; s < sets_; ++s) masks[s] &= (uint64_t{1} << size) - 1;
  }
  return size;
}

void ByteMasks::BlockPlain(const unsigned char* p, size_t size, uint64_t* masks) const {
  for (size_t s = 0; s < sets_; ++s) masks[s] = 0;
  for (size_t k = 0; k < size; ++k) {
    // Bit s of the byte's table entry becomes bit k of mask s.
    const uint16_t in = table_[p[k]];
    for (size_t s = 0; s < sets_; ++s) masks[s] |= static_cast<uint64_t>((in >> s) & 1u) << k;
  }
}

#if QUARN_BYTE_MASKS_X86
// 16 bytes to an instruction: the block's four chunks stay in registers
// while each set is matched against all of them.
void ByteMasks::BlockSse2(const unsigned char* p, uint64_t* masks) const {
  __m128i v[4];
  for (size_t chunk = 0; chunk < 4; ++chunk) {
    v[chunk] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * chunk));
  }
  for (size_t s = 0; s < sets_; ++s) {
    const Set& set = set_[s];
    __m128i in[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                     _mm_setzero_si128()};
    // Each named byte is broadcast and compared lane by lane, and the 0xFF match lanes are ORed
    // together.
    for (size_t k = set.first; k < set.first + set.count; ++k) {
      const __m128i byte = _mm_set1_epi8(static_cast<char>(bytes_[k]));
      for (size_t chunk = 0; chunk < 4; ++chunk) {
        in[chunk] = _mm_or_si128(in[chunk], _mm_cmpeq_epi8(v[chunk], byte));
      }
    }
    if (set.from <= set.to) {
      // v - from, as unsigned bytes, is at most to - from.
      const __m128i from = _mm_set1_epi8(static_cast<char>(set.from));
      const __m128i span = _mm_set1_epi8(static_cast<char>(set.to - set.from));
      for (size_t chunk = 0; chunk < 4; ++chunk) {
        // The wrapping subtract maps bytes in the range to 0..to-from, and the saturating subtract
        // of the span then gives zero only for those. For 'a'..'z', 'c' becomes 2 and then 0, a
        // match; '0' wraps to 207, then 182, no match.
        const __m128i over = _mm_subs_epu8(_mm_sub_epi8(v[chunk], from), span);
        in[chunk] = _mm_or_si128(in[chunk], _mm_cmpeq_epi8(over, _mm_setzero_si128()));
      }
    }
    uint64_t mask = 0;
    // movemask takes each lane's top bit; chunk k fills bits 16k to 16k+15.
    for (size_t chunk = 0; chunk < 4; ++chunk) {
      mask |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(in[chunk])))
              << (16 * chunk);
    }
    masks[s] = mask;
  }
}

// 32 bytes to an instruction.
__attribute__((target("avx2"))) void ByteMasks::BlockAvx2(const unsigned char* p,
                                                          uint64_t* masks) const {
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  for (size_t s = 0; s < sets_; ++s) {
    const Set& set = set_[s];
    __m256i inLow = _mm256_setzero_si256();
    __m256i inHigh = _mm256_setzero_si256();
    for (size_t k = set.first; k < set.first + set.count; ++k) {
      const __m256i byte = _mm256_set1_epi8(static_cast<char>(bytes_[k]));
      inLow = _mm256_or_si256(inLow, _mm256_cmpeq_epi8(low, byte));
      inHigh = _mm256_or_si256(inHigh, _mm256_cmpeq_epi8(high, byte));
    }
    if (set.from <= set.to) {
      const __m256i from = _mm256_set1_epi8(static_cast<char>(set.from));
      const __m256i span = _mm256_set1_epi8(static_cast<char>(set.to - set.from));
      const __m256i zero = _mm256_setzero_si256();
      inLow = _mm256_or_si256(
          inLow, _mm256_cmpeq_epi8(_mm256_subs_epu8(_mm256_sub_epi8(low, from), span), zero));
      inHigh = _mm256_or_si256(
          inHigh, _mm256_cmpeq_epi8(_mm256_subs_epu8(_mm256_sub_epi8(high, from), span), zero));
    }
    // The low half gives bits 0-31 and the high half bits 32-63. The uint32 cast stops movemask's
    // int result from sign-extending.
    masks[s] = static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(inLow))) |
               static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(inHigh))) << 32;
  }
}

// 64 bytes to an instruction, each match a bit of a 64-bit mask.
__attribute__((target("avx512bw"))) void ByteMasks::BlockAvx512(const unsigned char* p,
                                                                uint64_t* masks) const {
  const __m512i v = _mm512_loadu_si512(p);
  for (size_t s = 0; s < sets_; ++s) {
    const Set& set = set_[s];
    uint64_t in = 0;
    for (size_t k = set.first; k < set.first + set.count; ++k) {
      in |= _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(static_cast<char>(bytes_[k])));
    }
    if (set.from <= set.to) {
      // The same wrapping offset as the narrower paths, compared unsigned against the span
      // straight into a bit mask.
      const __m512i offset = _mm512_sub_epi8(v, _mm512_set1_epi8(static_cast<char>(set.from)));
      in |= _mm512_cmple_epu8_mask(offset, _mm512_set1_epi8(static_cast<char>(set.to - set.from)));
    }
    masks[s] = in;
  }
}
#else
// Here Supported returns kNone, so simd_ is always kNone and these only keep the declared members
// defined.
void ByteMasks::BlockSse2(const unsigned char* p, uint64_t* masks) const {
  BlockPlain(p, kBlock, masks);
}
void ByteMasks::BlockAvx2(const unsigned char* p, uint64_t* masks) const {
  BlockPlain(p, kBlock, masks);
}
void ByteMasks::BlockAvx512(const unsigned char* p, uint64_t* masks) const {
  BlockPlain(p, kBlock, masks);
}
#endif

}  // namespace quarn::text
