#include "base/byte_masks.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarn::text {

ByteMasks::ByteMasks(std::initializer_list<ByteSet> sets) {
  if (sets.size() > kMaxSets) std::abort();
  for (const ByteSet& s : sets) {
    Set& set = set_[sets_];
    set.first = byteCount_;
    set.count = s.bytes.size();
    set.from = s.from;
    set.to = s.to;
    if (byteCount_ + s.bytes.size() > kMaxBytes) std::abort();
    for (char c : s.bytes) {
      bytes_[byteCount_++] = static_cast<unsigned char>(c);
      table_[static_cast<unsigned char>(c)] |= static_cast<uint16_t>(1u << sets_);
    }
    for (unsigned c = s.from; s.from <= s.to && c <= s.to; ++c) {
      table_[c] |= static_cast<uint16_t>(1u << sets_);
    }
    ++sets_;
  }
}

size_t ByteMasks::Block(std::string_view text, size_t at, uint64_t* masks) const {
  const size_t size = text.size() - at < kBlock ? text.size() - at : kBlock;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
  for (size_t s = 0; s < sets_; ++s) masks[s] = 0;
#if defined(__SSE2__)
  alignas(16) unsigned char tail[kBlock];
  if (size < kBlock) {
    std::memset(tail, 0, sizeof tail);
    std::memcpy(tail, p, size);
    p = tail;
  }
  for (size_t chunk = 0; chunk < kBlock / 16; ++chunk) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * chunk));
    for (size_t s = 0; s < sets_; ++s) {
      const Set& set = set_[s];
      __m128i in = _mm_setzero_si128();
      for (size_t k = set.first; k < set.first + set.count; ++k) {
        in = _mm_or_si128(in, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(bytes_[k]))));
      }
      if (set.from <= set.to) {
        // v - from, as unsigned bytes, is at most to - from.
        const __m128i offset = _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(set.from)));
        const __m128i over =
            _mm_subs_epu8(offset, _mm_set1_epi8(static_cast<char>(set.to - set.from)));
        in = _mm_or_si128(in, _mm_cmpeq_epi8(over, _mm_setzero_si128()));
      }
      masks[s] |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(in)))
                  << (16 * chunk);
    }
  }
  if (size < kBlock) {
    const uint64_t valid = (uint64_t{1} << size) - 1;
    for (size_t s = 0; s < sets_; ++s) masks[s] &= valid;
  }
#else
  for (size_t k = 0; k < size; ++k) {
    const uint16_t in = table_[p[k]];
    for (size_t s = 0; s < sets_; ++s) masks[s] |= static_cast<uint64_t>((in >> s) & 1u) << k;
  }
#endif
  return size;
}

}  // namespace quarn::text
