// In-process test environment for the hook's state code: a fresh HOME and
// TMPDIR, a cleared gateway/key/proxy environment (restored afterwards) and
// an injected wall clock.
#ifndef QUARN_TESTS_SUPPORT_CHARTER_TESTENV_H_
#define QUARN_TESTS_SUPPORT_CHARTER_TESTENV_H_

#include <string>

#include "tests/support/fake_clock.h"
#include "tests/support/scoped_env.h"

namespace quarn::testing {

// Installs a FakeClock (at 2026-03-01T12:00:00Z) and fresh HOME and TMPDIR
// directories; clears QUARN_API_KEY, QUARN_GATEWAY_URL, the agent identity and
// proxy variables. Everything is restored and removed on destruction.
class StateEnv {
 public:
  StateEnv();
  ~StateEnv();
  StateEnv(const StateEnv&) = delete;
  StateEnv& operator=(const StateEnv&) = delete;

  FakeClock& clock() { return clock_; }
  const std::string& home() const { return home_; }
  const std::string& tmpdir() const { return tmpdir_; }

  // Sets a variable for the test's duration (restored on destruction).
  void Set(const std::string& name, const std::string& value) { saved_.Set(name, value); }
  void Unset(const std::string& name) { saved_.Unset(name); }

  // Whole file or "" when unreadable; whether a path exists (no link followed).
  static std::string Read(const std::string& path);
  static void Write(const std::string& path, const std::string& data, int mode = 0600);
  static bool Exists(const std::string& path);

 private:
  EnvSaver saved_;  // restored after the directories are removed
  FakeClock clock_;
  std::string root_, home_, tmpdir_;
};

}  // namespace quarn::testing

#endif  // QUARN_TESTS_SUPPORT_CHARTER_TESTENV_H_
