#include "tests/support/gzip.h"

#include <zlib.h>

#include <stdexcept>
#include <vector>

namespace quarn::testing {

namespace {

constexpr size_t kMiB = 1u << 20;

// Raw deflate of `n` zero bytes, flushed with `flush`.
std::string Deflate(z_stream* z, size_t n, int flush) {
  std::vector<unsigned char> zeros(n, 0);
  std::string out;
  unsigned char buf[1 << 16];
  z->next_in = zeros.data();
  z->avail_in = static_cast<uInt>(n);
  do {
    z->next_out = buf;
    z->avail_out = sizeof buf;
    if (deflate(z, flush) == Z_STREAM_ERROR) throw std::runtime_error("gzip: deflate failed");
    out.append(reinterpret_cast<char*>(buf), sizeof buf - z->avail_out);
  } while (z->avail_out == 0);
  return out;
}

void AppendLE32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string GzipZeros(uint64_t mib) {
  // A full flush leaves a byte-aligned run of blocks that starts from an
  // empty window, so copies of one MiB's run can follow each other.
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  const std::string oneMiB = Deflate(&z, kMiB, Z_FULL_FLUSH);
  const std::string last = Deflate(&z, 0, Z_FINISH);
  deflateEnd(&z);

  std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  gz.reserve(gz.size() + oneMiB.size() * mib + last.size() + 8);
  for (uint64_t i = 0; i < mib; ++i) gz += oneMiB;
  gz += last;

  const std::vector<unsigned char> zeros(kMiB, 0);
  const uLong crcMiB = crc32(0, zeros.data(), static_cast<uInt>(zeros.size()));
  uLong crc = crc32(0, nullptr, 0);
  for (uint64_t i = 0; i < mib; ++i) crc = crc32_combine(crc, crcMiB, kMiB);
  AppendLE32(&gz, static_cast<uint32_t>(crc));
  AppendLE32(&gz, static_cast<uint32_t>(mib * kMiB));  // the size modulo 2^32
  return gz;
}

}  // namespace quarn::testing
