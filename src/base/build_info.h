// Stamps fixed when the program is built.
#ifndef QUARN_BASE_BUILD_INFO_H_
#define QUARN_BASE_BUILD_INFO_H_

namespace quarn {

// "dev" unless the build sets another version.
extern const char kBuildVersion[];
// Source-control revision of the build ("unknown" outside a checkout).
extern const char kBuildCommit[];
// PEM public keys of the gateway's charter-signing slots; the next slot may be empty.
extern const char kSigningKeyCurrentPEM[];
extern const char kSigningKeyNextPEM[];

}  // namespace quarn

#endif  // QUARN_BASE_BUILD_INFO_H_
