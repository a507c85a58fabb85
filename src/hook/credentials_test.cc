/*
 * Tests the API-key lookup: the order of candidate files, the raw key file and credentials file
 * readers, resolution with its export into QUARN_API_KEY, and source detection. Each test runs in
 * a CredentialsTest fixture that saves the three key variables, points HOME at a fresh directory
 * under the system temp directory, unsets the other two and clears the recorded source. TearDown
 * restores the variables, clears the source again and deletes the tree. Resolution records its
 * source in process-wide state and exports what it finds, so the table tests also rebuild the tree
 * and reset that state before each case.
 */
#include "hook/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "base/env.h"
#include "tests/support/scoped_env.h"

namespace quarn::hook {
namespace {

namespace fs = std::filesystem;

// The variables the code under test reads or writes; each is handed to saved_ in SetUp, so a key
// exported by one test is gone when the next starts.
const char* const kVars[] = {"HOME", "XDG_CONFIG_HOME", "QUARN_API_KEY"};

// A fresh temporary HOME with the key variables cleared; everything is
// restored and removed afterwards.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) saved_.Save(v);
    std::random_device rd;
    // A random suffix keeps separate runs from sharing one root directory.
    root_ = fs::temp_directory_path() / ("quarn-cred-" + std::to_string(rd()));
    fs::create_directories(root_ / "home");
    home_ = (root_ / "home").string();
    env::Set("HOME", home_);
    env::Unset("XDG_CONFIG_HOME");
    env::Unset("QUARN_API_KEY");
    // Without this, a source recorded by an earlier resolution would be returned first by
    // DetectCredentialSource.
    ResetCredentialSourceForTesting();
  }
  void TearDown() override {
    saved_.Restore();
    ResetCredentialSourceForTesting();
    fs::remove_all(root_);
  }

  // Writes `content` under the temporary root (relative path), parents created.
  std::string Write(const std::string& rel, const std::string& content) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // Binary mode writes the bytes exactly as given, carriage returns and byte-order marks
    // included.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string Path(const std::string& rel) const { return (root_ / rel).string(); }

  fs::path root_;
  std::string home_;
  quarn::testing::EnvSaver saved_;
};

TEST_F(CredentialsTest, CandidatesInSearchOrder) {
  auto c = QuarnCredentialFileCandidates();
  // With XDG_CONFIG_HOME unset, the fourth candidate falls back to ~/.config.
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].path, home_ + "/.quarn/quarn_api_key");
  EXPECT_EQ(c[1].path, home_ + "/.openclaw/quarn_api_key");
  EXPECT_EQ(c[2].path, home_ + "/.hermes/quarn_api_key");
  EXPECT_EQ(c[3].path, home_ + "/.config/quarn/credentials");
  EXPECT_FALSE(c[0].toml || c[1].toml || c[2].toml);
  EXPECT_TRUE(c[3].toml);

  // The doubled and trailing separators are expected to be gone from the joined path.
  env::Set("XDG_CONFIG_HOME", "/x//cfg/");
  c = QuarnCredentialFileCandidates();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[3].path, "/x/cfg/quarn/credentials");

  // "/./sub/.." is expected to collapse back to home_ in the joined path.
  env::Set("HOME", home_ + "/./sub/..");
  EXPECT_EQ(QuarnCredentialFileCandidates()[0].path, home_ + "/.quarn/quarn_api_key");
}

// A readable credentials file under XDG_CONFIG_HOME is still ignored when HOME is unset or empty,
// because no candidates are built at all.
TEST_F(CredentialsTest, NoHomeNoFiles) {
  Write("xdg/quarn/credentials", "[default]\napi_key=k-xdg\n");
  env::Set("XDG_CONFIG_HOME", Path("xdg"));
  for (bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "HOME unset" : "HOME empty");
    if (unset) {
      env::Unset("HOME");
    } else {
      env::Set("HOME", "");
    }
    ResetCredentialSourceForTesting();
    EXPECT_TRUE(QuarnCredentialFileCandidates().empty());
    EXPECT_EQ(ResolveQuarnAPIKey(), "");
    EXPECT_EQ(env::Lookup("QUARN_API_KEY"), std::nullopt);
    EXPECT_EQ(DetectCredentialSource(), "unknown");
  }
}

// The file key loses to the variable, and the variable keeps its surrounding white space.
TEST_F(CredentialsTest, EnvironmentKeyIsTrimmedButLeftInPlace) {
  Write("home/.quarn/quarn_api_key", "file-key\n");
  env::Set("QUARN_API_KEY", "  env-key \t");
  EXPECT_EQ(ResolveQuarnAPIKey(), "env-key");
  EXPECT_EQ(env::Get("QUARN_API_KEY"), "  env-key \t");
  EXPECT_EQ(DetectCredentialSource(), "QUARN_API_KEY env var");
}

// Resolution trims the variable and finds nothing, but DetectCredentialSource tests the untrimmed
// value, so a blank variable is still reported as the source.
TEST_F(CredentialsTest, BlankEnvironmentKeyWithoutFiles) {
  env::Set("QUARN_API_KEY", "   ");
  EXPECT_EQ(ResolveQuarnAPIKey(), "");
  EXPECT_EQ(env::Get("QUARN_API_KEY"), "   ");
  EXPECT_EQ(DetectCredentialSource(), "QUARN_API_KEY env var");
}

TEST_F(CredentialsTest, NothingAnywhere) {
  EXPECT_EQ(ResolveQuarnAPIKey(), "");
  EXPECT_EQ(env::Lookup("QUARN_API_KEY"), std::nullopt);
  EXPECT_EQ(DetectCredentialSource(), "unknown");
}

// Each case: files under the temporary root, an optional XDG_CONFIG_HOME
// (relative to the root), the key resolution must find, and the file
// (relative to the root) it must come from.
struct ResolveCase {
  const char* name;
  std::map<std::string, std::string> files;
  const char* xdg;  // nullptr: unset
  const char* key;
  // nullptr means no key may be exported and detection must report "unknown".
  const char* source;
};

TEST_F(CredentialsTest, ResolutionTable) {
  // Cases of note: "\r" is trimmed as white space and only the first non-blank line counts. A
  // directory at a key path fails to read and is passed over. An XDG directory without a
  // credentials file hides ~/.config entirely. An empty first api_key line ends the search with
  // "", so nothing is exported.
  const ResolveCase cases[] = {
      {"openclaw key after a blank line, before hermes",
       {{"home/.openclaw/quarn_api_key", "\n  \nk-oc\r\nsecond\n"},
        {"home/.hermes/quarn_api_key", "k-hermes\n"}},
       nullptr, "k-oc", "home/.openclaw/quarn_api_key"},
      {"quarn file first",
       {{"home/.quarn/quarn_api_key", "k-q"}, {"home/.openclaw/quarn_api_key", "k-oc"}},
       nullptr, "k-q", "home/.quarn/quarn_api_key"},
      {"byte-order mark is not part of the key",
       {{"home/.quarn/quarn_api_key", "\xEF\xBB\xBF  k-bom \n"}}, nullptr, "k-bom",
       "home/.quarn/quarn_api_key"},
      {"inner white space stays",
       {{"home/.hermes/quarn_api_key", " a b\tc \n"}}, nullptr, "a b\tc",
       "home/.hermes/quarn_api_key"},
      {"empty and blank key files are skipped",
       {{"home/.quarn/quarn_api_key", ""}, {"home/.openclaw/quarn_api_key", " \r\n\t\n"},
        {"home/.config/quarn/credentials", "[default]\napi_key = k-cred\n"}},
       nullptr, "k-cred", "home/.config/quarn/credentials"},
      {"a directory at a key path is skipped",
       {{"home/.quarn/quarn_api_key/x", "k-inside"}, {"home/.hermes/quarn_api_key", "k-h"}},
       nullptr, "k-h", "home/.hermes/quarn_api_key"},
      {"XDG_CONFIG_HOME replaces ~/.config",
       {{"home/.config/quarn/credentials", "[default]\napi_key=k-home\n"},
        {"xdg/quarn/credentials", "[default]\napi_key=k-xdg\n"}},
       "xdg", "k-xdg", "xdg/quarn/credentials"},
      {"XDG_CONFIG_HOME set and empty there: ~/.config not read",
       {{"home/.config/quarn/credentials", "[default]\napi_key=k-home\n"}}, "xdg", "", nullptr},
      {"empty api_key in the credentials file",
       {{"home/.config/quarn/credentials", "[default]\napi_key =\napi_key = later\n"}}, nullptr,
       "", nullptr},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only this case's files exist afterwards.
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    for (const auto& [rel, content] : c.files) Write(rel, content);
    if (c.xdg) {
      env::Set("XDG_CONFIG_HOME", Path(c.xdg));
    } else {
      env::Unset("XDG_CONFIG_HOME");
    }
    // The previous case may have exported its key, which would otherwise win as an environment
    // key.
    env::Unset("QUARN_API_KEY");
    ResetCredentialSourceForTesting();

    EXPECT_EQ(ResolveQuarnAPIKey(), c.key);
    if (c.source) {
      // A key found in a file must be exported into the variable unchanged.
      EXPECT_EQ(env::Lookup("QUARN_API_KEY"), std::optional<std::string>(c.key));
      EXPECT_EQ(DetectCredentialSource(), Path(c.source));
    } else {
      EXPECT_EQ(env::Lookup("QUARN_API_KEY"), std::nullopt);
      EXPECT_EQ(DetectCredentialSource(), "unknown");
    }
  }
}

// A FIFO planted at a key path must not block the hook.
TEST_F(CredentialsTest, NonRegularKeyFileIsSkipped) {
  fs::create_directories(root_ / "home/.quarn");
  // A reader opening a FIFO with no writer would block, so the read has to be refused before that
  // happens, and resolution moves on to the hermes file.
  ASSERT_EQ(mkfifo(Path("home/.quarn/quarn_api_key").c_str(), 0600), 0);
  Write("home/.hermes/quarn_api_key", "k-h\n");
  EXPECT_FALSE(ReadRawAPIKeyFile(Path("home/.quarn/quarn_api_key")).ok());
  EXPECT_EQ(ResolveQuarnAPIKey(), "k-h");
}

// A giant file (a 20 GiB hole, a few bytes on disk) at a key path is
// unreadable: skipped without reading it, and so is one a byte past the bound.
TEST_F(CredentialsTest, GiantKeyFilesAreSkipped) {
  const std::string raw = Write("home/.quarn/quarn_api_key", "k-giant\n");
  // off_t{20} << 30 is 21474836480 bytes, a sparse file far beyond kCredentialsFileMaxBytes.
  ASSERT_EQ(truncate(raw.c_str(), off_t{20} << 30), 0);
  // The header, the key line and "#" take 10 + 17 + 1 = 28 bytes, and kCredentialsFileMaxBytes -
  // 27 more bytes make 1048577, one byte past the bound.
  const std::string toml =
      Write("home/.config/quarn/credentials", "[default]\napi_key = k-toml\n#" +
                                                  std::string(kCredentialsFileMaxBytes - 27, 'x'));
  ASSERT_EQ(fs::file_size(toml), kCredentialsFileMaxBytes + 1);
  Write("home/.hermes/quarn_api_key", "k-h\n");
  EXPECT_FALSE(ReadRawAPIKeyFile(raw).ok());
  EXPECT_FALSE(ReadDefaultAPIKeyFromCredentialsTOML(toml).ok());
  // Both oversized files are skipped, so the key comes from the hermes file.
  EXPECT_EQ(ResolveQuarnAPIKey(), "k-h");
}

// Detection reads the candidates itself without resolving, so nothing is exported.
TEST_F(CredentialsTest, DetectFindsFileWithoutResolution) {
  Write("home/.hermes/quarn_api_key", "k-h\n");
  EXPECT_EQ(DetectCredentialSource(), Path("home/.hermes/quarn_api_key"));
  EXPECT_EQ(env::Lookup("QUARN_API_KEY"), std::nullopt);
}

TEST_F(CredentialsTest, CredentialsFileTable) {
  const std::string longLine(65535, 'x');  // 65535 bytes + LF = 64 KiB: allowed
  // 65536 bytes reach kMaxCredentialsLine on their own; the reader rejects any line whose size is
  // greater than or equal to the limit, with or without a line feed.
  const std::string tooLong(65536, 'x');
  // Any run of mixed quotes is stripped from both ends of the value. "[ default ]" is a header
  // that closes the default section. A leading byte-order mark is not stripped by this reader, so
  // "[default]" never opens. "api_key_2", "API_KEY" and a bare "api_key" line are all passed over.
  // A too-long last line after the key is never reached.
  const struct {
    const char* name;
    std::string content;
    bool ok;
    const char* key;
  } cases[] = {
      {"sections", "api_key = top\n[work]\napi_key = w\n[default]\napi_key = 'k1'\n", true, "k1"},
      {"no header", "api_key = top\n", true, ""},
      {"quotes of any mix stripped", "[default]\napi_key = \"'k2\"'\"\n", true, "k2"},
      {"only quotes", "[default]\napi_key = \"''\"\n", true, ""},
      {"inner quotes kept", "[default]\napi_key = \"a'b\"\n", true, "a'b"},
      {"comment belongs to the value", "[default]\napi_key = k3 # note\n", true, "k3 # note"},
      {"no escapes", "[default]\napi_key = \"a\\tb\"\n", true, "a\\tb"},
      {"first equals splits", "[default]\napi_key = a=b\n", true, "a=b"},
      {"longer name and capitals ignored",
       "[default]\napi_key_2 = x\nAPI_KEY = y\napi_key\napi_key=real\n", true, "real"},
      {"spaces before equals", "[default]\n  api_key \t =  k4  \n", true, "k4"},
      {"comments and blank lines", "# api_key = c\n\n[default]\n# x\n\n  api_key=k5\n", true, "k5"},
      {"header with inner spaces closes", "[default]\n[ default ]\napi_key = x\n", true, ""},
      {"other header closes default", "[default]\n[work]\napi_key = x\n", true, ""},
      {"several default sections",
       "[default]\nother = 1\n[work]\napi_key = w\n[default]\napi_key = k6\n", true, "k6"},
      {"crlf lines", "[default]\r\napi_key = k7\r\n", true, "k7"},
      {"first key line wins even empty", "[default]\napi_key = \napi_key = k8\n", true, ""},
      {"byte-order mark keeps header from opening",
       "\xEF\xBB\xBF[default]\napi_key = k9\n", true, ""},
      {"no final line feed", "[default]\napi_key = k10", true, "k10"},
      {"long line allowed", "#" + longLine.substr(1) + "\n[default]\napi_key = k11\n", true, "k11"},
      {"line too long before the key", "#" + tooLong.substr(1) + "\n[default]\napi_key = k12\n", false, ""},
      {"last line too long without line feed", "[default]\napi_key = k13\n" + tooLong, true, "k13"},
      {"unterminated last line at the limit", "#" + tooLong.substr(1), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file.
    std::string path = Write("cred.toml", c.content);
    Result<std::string> r = ReadDefaultAPIKeyFromCredentialsTOML(path);
    // ASSERT stops at the first case whose outcome differs; the key is compared only when a read
    // is expected to succeed.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.key);
    }
  }
  // Both readers report an error for a file that does not exist.
  EXPECT_FALSE(ReadDefaultAPIKeyFromCredentialsTOML(Path("missing")).ok());
  EXPECT_FALSE(ReadRawAPIKeyFile(Path("missing")).ok());
}

}  // namespace
}  // namespace quarn::hook
