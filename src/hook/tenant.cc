#include "hook/tenant.h"

#include "base/crypto.h"
#include "base/env.h"
#include "base/file.h"
#include "base/text.h"

namespace quarn::hook {

namespace {

constexpr char kUnknownAccount[] = "unknown-account";

std::string& accountScope() {
  static std::string* scope = new std::string(kUnknownAccount);
  return *scope;
}

bool keptInSegment(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' ||
         r == '_' || r == '.';
}

std::string inAccountDir(std::string_view accountScope, std::string_view name) {
  std::string dir = quarnLocalStateDirForAccount(accountScope);
  if (dir.empty()) return "";
  return file::Join({dir, name});
}

}  // namespace

std::string tenantID(std::string_view accountID, std::string_view orgID) {
  std::string_view account = text::TrimSpace(accountID);
  if (!account.empty()) return std::string(account);
  return std::string(text::TrimSpace(orgID));
}

std::string safeStateScopeSegment(std::string_view value) {
  std::string_view v = text::TrimSpace(value);
  if (v.empty()) return kUnknownAccount;
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size();) {
    int width = 1;
    char32_t r = text::DecodeRune(v, i, &width);
    out.push_back(keptInSegment(r) ? static_cast<char>(r) : '_');
    i += static_cast<size_t>(width);
  }
  // "." and ".." would name the key-scope directory or the one above it.
  if (out == ".") return "_";
  if (out == "..") return "__";
  return out;
}

std::string quarnAccountScopeID() { return accountScope(); }

void setQuarnAccountScope(std::string_view orgID) {
  if (text::TrimSpace(orgID).empty()) {
    accountScope() = kUnknownAccount;
  } else {
    accountScope() = safeStateScopeSegment(orgID);
  }
}

std::string quarnKeyScope() {
  std::string key = env::Get("QUARN_API_KEY");
  if (key.empty()) return "default";
  return crypto::Sha256Hex(key).substr(0, 16);
}

std::string quarnLocalStateDirForAccount(std::string_view accountScope) {
  std::string home = file::HomeDir();
  if (home.empty()) return "";
  std::string scope = quarnKeyScope();
  std::string segment = safeStateScopeSegment(accountScope);
  return file::Join({home, ".config", "quarn", scope, segment});
}

std::string quarnLocalStateDir() { return quarnLocalStateDirForAccount(quarnAccountScopeID()); }

std::string charterCachePath() { return inAccountDir(quarnAccountScopeID(), "charter_cache.json"); }

std::string charterCachePathForOrg(std::string_view orgID) {
  return inAccountDir(orgID, "charter_cache.json");
}

std::string charterEpochPathForOrg(std::string_view orgID) {
  return inAccountDir(orgID, "charter_epoch");
}

std::string signingSeenPath() { return inAccountDir(quarnAccountScopeID(), "signing_seen"); }

std::string signingSeenPathForOrg(std::string_view orgID) {
  return inAccountDir(orgID, "signing_seen");
}

}  // namespace quarn::hook
