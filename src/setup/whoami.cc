#include "setup/whoami.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/build_info.h"
#include "base/env.h"
#include "base/http.h"
#include "base/json.h"
#include "base/output.h"
#include "hook/banner.h"
#include "hook/charter.h"
#include "hook/credentials.h"
#include "hook/gateway.h"

namespace quarn::setup {

namespace {

constexpr std::chrono::seconds kWhoamiTimeout{5};
constexpr size_t kKeyPrefixBytes = 12;

// A GET of `path` at the gateway with the key and the observability headers
// (no session). A URL that cannot be parsed comes back as Failure::kBuild,
// with nothing sent.
http::Response GatewayGet(const char* path) {
  http::Request req = hook::NewGatewayRequestFromEnv("GET", path, kWhoamiTimeout);
  hook::SetObservabilityHeaders(&req, "");
  return http::Send(req);
}

// A status line arrived (the body may be cut short; it then fails to decode).
bool Answered(const http::Response& resp) {
  return resp.failure == http::Failure::kNone || resp.failure == http::Failure::kReadBody;
}

// The number of elements of a raw JSON array; 0 for anything else.
size_t RuleCount(std::string_view rules) {
  Result<json::Value> v = json::ParseWhole(rules);
  return v.ok() && v->IsArray() ? v->items.size() : 0;
}

std::string VersionLine(const char* lead) {
  return std::string(lead) + kBuildVersion + " (" + kBuildCommit + ")\n";
}

}  // namespace

std::string KeyPrefix(std::string_view apiKey) {
  // A short key shown up to 12 bytes would be shown whole: half of it at most.
  size_t n = std::min(kKeyPrefixBytes, apiKey.size() / 2);
  return std::string(apiKey.substr(0, n));
}

int RunWhoamiTo(const output::Sink& errOut) {
  const std::string apiKey = env::Get("QUARN_API_KEY");
  if (apiKey.empty()) {
    errOut("QUARN_API_KEY not set. Governance is disabled.\n");
    return 1;
  }
  const std::string base = hook::GatewayBaseURL();
  const std::string prefixLine = "Key prefix: " + KeyPrefix(apiKey) + "...\n";

  http::Response org = GatewayGet("/v1/orgs/me");
  if (org.failure == http::Failure::kBuild) {
    errOut(VersionLine("quarn-hook v"));
    errOut("Error: invalid gateway URL " + base + ": " + org.error + "\n");
    return 1;
  }
  if (!Answered(org)) {
    errOut(VersionLine("quarn-hook v"));
    errOut("Endpoint: " + base + "\n");
    errOut("Credential source: " + hook::DetectCredentialSource() + "\n");
    errOut(prefixLine);
    errOut("Error: cannot reach " + base + ": " + org.error + "\n");
    return 1;
  }
  if (org.status != 200) {
    errOut(VersionLine("quarn-hook v"));
    errOut("Error: /v1/orgs/me returned HTTP " + std::to_string(org.status) + "\n");
    errOut(prefixLine);
    return 1;
  }
  std::string orgName, tier;
  hook::DecodeBannerOrg(org.body, &orgName, &tier);

  std::string charterName = "(none)";
  size_t rules = 0;
  http::Response charters = GatewayGet("/v1/charters");
  if (Answered(charters) && charters.status == 200) {
    Result<std::vector<hook::CharterItem>> items = hook::DecodeCharterList(charters.body);
    if (items.ok()) {
      for (const hook::CharterItem& item : *items) {
        if (item.status != "active") continue;
        charterName = item.name;
        rules = RuleCount(item.rules);
        break;
      }
    }
  }

  errOut(VersionLine("QUARN Hook "));
  errOut("Authenticated as: " + orgName + "\n");
  errOut("Tier: " + tier + "\n");
  errOut("Charter: " + charterName + " (" + std::to_string(rules) + " rule" +
         (rules == 1 ? "" : "s") + ")\n");
  errOut("Endpoint: " + base + "\n");
  errOut("Credential source: " + hook::DetectCredentialSource() + "\n");
  errOut(prefixLine);
  return 0;
}

int RunWhoami() { return RunWhoamiTo(output::Err); }

}  // namespace quarn::setup
