// The real agent host for end-to-end tests: its npm package at a pinned
// version, installed once into a cache outside the repository
// ($XDG_CACHE_HOME, else ~/.cache, then quarn-hook-e2e/<version>) and reused
// while it is there.
#ifndef QUARN_TESTS_SUPPORT_HOST_CLI_H_
#define QUARN_TESTS_SUPPORT_HOST_CLI_H_

#include <string>

namespace quarn::testing {

struct HostCli {
  std::string claude;  // the host's executable; empty when it is not available
  std::string skip;    // why not, when npm or the registry cannot be reached
  std::string error;   // why not, for any other failure (a test failure)
};

// Finds the cached host, or installs it with npm under a time-out (a hung
// install counts as an unreachable registry). Safe to call from several
// processes at once: one installs while the others wait for it.
HostCli EnsureHostCli(const std::string& version);

}  // namespace quarn::testing

#endif  // QUARN_TESTS_SUPPORT_HOST_CLI_H_
