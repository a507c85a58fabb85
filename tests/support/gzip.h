// Gzip bodies for answers that inflate far beyond their size on the wire.
#ifndef QUARN_TESTS_SUPPORT_GZIP_H_
#define QUARN_TESTS_SUPPORT_GZIP_H_

#include <cstdint>
#include <string>

namespace quarn::testing {

// A valid gzip stream that decodes to `mib` MiB of zero bytes: about 1 KiB on
// the wire per decoded MiB, built in milliseconds whatever its decoded size.
std::string GzipZeros(uint64_t mib);

}  // namespace quarn::testing

#endif  // QUARN_TESTS_SUPPORT_GZIP_H_
