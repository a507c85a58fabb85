/*
 * Works out the tenant id and the per-account state paths. Identifiers are cut down to one safe
 * path segment, the API key is hashed into a key scope, and both are joined under ~/.config/quarn.
 * SetQuarnAccountScope sets a process-wide account scope, which the argument-free path helpers
 * then read; the ForOrg helpers take the id directly. Every path is empty when no home directory
 * is known.
 */
#include "hook/tenant.h"

#include "base/crypto.h"
#include "base/env.h"
#include "base/file.h"
#include "base/text.h"

namespace quarn::hook {

namespace {

constexpr char kUnknownAccount[] = "unknown-account";

std::string& AccountScope() {
  // Allocated once and never freed, so the reference stays valid even during static destruction;
  // it starts as unknown-account.
  static std::string* scope = new std::string(kUnknownAccount);
  return *scope;
}

bool KeptInSegment(char32_t r) {
  // Every kept character is ASCII, so the narrowing cast in SafeStateScopeSegment loses nothing.
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' ||
         r == '_' || r == '.';
}

std::string InAccountDir(std::string_view accountScope, std::string_view name) {
  std::string dir = QuarnLocalStateDirForAccount(accountScope);
  // An unknown home gives an empty path, never a relative one.
  if (dir.empty()) return "";
  return file::Join({dir, name});
}

}  // namespace

std::string TenantID(std::string_view accountID, std::string_view orgID) {
  std::string_view account = text::TrimSpace(accountID);
  // A whitespace-only account id falls through to the organisation id.
  if (!account.empty()) return std::string(account);
  return std::string(text::TrimSpace(orgID));
}

std::string SafeStateScopeSegment(std::string_view value) {
  std::string_view v = text::TrimSpace(value);
  if (v.empty()) return kUnknownAccount;
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size();) {
    int width = 1;
    // DecodeRune reports the byte width of one code point or one invalid byte, so a four-byte
    // character becomes one '_' and each stray byte becomes its own.
    char32_t r = text::DecodeRune(v, i, &width);
    out.push_back(KeptInSegment(r) ? static_cast<char>(r) : '_');
    i += static_cast<size_t>(width);
  }
  // "." and ".." would name the key-scope directory or the one above it.
  if (out == ".") return "_";
  if (out == "..") return "__";
  return out;
}

std::string QuarnAccountScopeID() { return AccountScope(); }

void SetQuarnAccountScope(std::string_view orgID) {
  if (text::TrimSpace(orgID).empty()) {
    AccountScope() = kUnknownAccount;
  } else {
    AccountScope() = SafeStateScopeSegment(orgID);
  }
}

std::string QuarnKeyScope() {
  std::string key = env::Get("QUARN_API_KEY");
  if (key.empty()) return "default";
  // The 16 hex digits are the first 8 bytes of the digest. The key is hashed untrimmed, so " key "
  // and "key" give different scopes.
  return crypto::Sha256Hex(key).substr(0, 16);
}

std::string QuarnLocalStateDirForAccount(std::string_view accountScope) {
  std::string home = file::HomeDir();
  if (home.empty()) return "";
  std::string scope = QuarnKeyScope();
  std::string segment = SafeStateScopeSegment(accountScope);
  // Example: with HOME=/h, no API key and the scope "org 1", the path is
  // /h/.config/quarn/default/org_1.
  return file::Join({home, ".config", "quarn", scope, segment});
}

std::string QuarnLocalStateDir() { return QuarnLocalStateDirForAccount(QuarnAccountScopeID()); }

std::string CharterCachePath() { return InAccountDir(QuarnAccountScopeID(), "charter_cache.json"); }

std::string CharterCachePathForOrg(std::string_view orgID) {
  return InAccountDir(orgID, "charter_cache.json");
}

std::string CharterEpochPathForOrg(std::string_view orgID) {
  return InAccountDir(orgID, "charter_epoch");
}

std::string SigningSeenPath() { return InAccountDir(QuarnAccountScopeID(), "signing_seen"); }

std::string SigningSeenPathForOrg(std::string_view orgID) {
  return InAccountDir(orgID, "signing_seen");
}

}  // namespace quarn::hook
