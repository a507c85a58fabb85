// Environment and temporary-directory helpers for in-process tests. Header
// only, so that tests of every layer (base included) may use them.
#ifndef QUARN_TESTS_SUPPORT_SCOPED_ENV_H_
#define QUARN_TESTS_SUPPORT_SCOPED_ENV_H_

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace quarn::testing {

// Remembers each variable the first time it is touched and puts every one
// back (or unsets it) on destruction.
class EnvSaver {
 public:
  EnvSaver() = default;
  EnvSaver(const EnvSaver&) = delete;
  EnvSaver& operator=(const EnvSaver&) = delete;
  ~EnvSaver() { Restore(); }

  // Puts every remembered variable back now and forgets them.
  void Restore() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    saved_.clear();
  }

  void Save(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  void Set(const std::string& name, const std::string& value) {
    Save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    unsetenv(name.c_str());
  }
  // Sets the variable, or unsets it when `value` is empty.
  void Put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      Set(name, *value);
    } else {
      Unset(name);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// One variable set (or unset, for nullptr / std::nullopt) for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) {
    saver_.Put(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  ScopedEnv(const char* name, const std::optional<std::string>& value) { saver_.Put(name, value); }

 private:
  EnvSaver saver_;
};

// A fresh directory under the test's temporary folder, named
// "<prefix>XXXXXX", or "" (with a test failure) when it cannot be made. The
// caller removes it if it must.
inline std::string MakeTempDir(std::string_view prefix) {
  std::string tmpl = ::testing::TempDir() + std::string(prefix) + "XXXXXX";
  bool made = mkdtemp(tmpl.data()) != nullptr;
  EXPECT_TRUE(made) << tmpl;
  return made ? tmpl : std::string();
}

// A file size limit for a scope: a write past `bytes` fails with EFBIG
// (SIGXFSZ ignored meanwhile), so a test can make a large write fail while
// small ones still succeed, whoever runs it.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_;
    small.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, oldHandler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  struct rlimit old_;
  sighandler_t oldHandler_;
};

}  // namespace quarn::testing

#endif  // QUARN_TESTS_SUPPORT_SCOPED_ENV_H_
