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
http::Response gatewayGet(const char* path) {
  http::Request req = hook::newGatewayRequest("GET", path, kWhoamiTimeout);
  hook::setObservabilityHeaders(&req, "");
  return http::Send(req);
}

// A status line arrived (the body may be cut short; it then fails to decode).
bool answered(const http::Response& resp) {
  return resp.failure == http::Failure::kNone || resp.failure == http::Failure::kReadBody;
}

// The number of elements of a raw JSON array; 0 for anything else.
size_t ruleCount(std::string_view rules) {
  Result<json::Value> v = json::ParseWhole(rules);
  return v.ok() && v->is_array() ? v->items.size() : 0;
}

std::string versionLine(const char* lead) {
  return std::string(lead) + kBuildVersion + " (" + kBuildCommit + ")\n";
}

}  // namespace

std::string keyPrefix(std::string_view apiKey) {
  // A short key shown up to 12 bytes would be shown whole: half of it at most.
  size_t n = std::min(kKeyPrefixBytes, apiKey.size() / 2);
  return std::string(apiKey.substr(0, n));
}

int runWhoamiTo(const Sink& errOut) {
  const std::string apiKey = env::Get("QUARN_API_KEY");
  if (apiKey.empty()) {
    errOut("QUARN_API_KEY not set. Governance is disabled.\n");
    return 1;
  }
  const std::string base = hook::gatewayBaseURL();
  const std::string prefixLine = "Key prefix: " + keyPrefix(apiKey) + "...\n";

  http::Response org = gatewayGet("/v1/orgs/me");
  if (org.failure == http::Failure::kBuild) {
    errOut(versionLine("quarn-hook v"));
    errOut("Error: invalid gateway URL " + base + ": " + org.error + "\n");
    return 1;
  }
  if (!answered(org)) {
    errOut(versionLine("quarn-hook v"));
    errOut("Endpoint: " + base + "\n");
    errOut("Credential source: " + hook::detectCredentialSource() + "\n");
    errOut(prefixLine);
    errOut("Error: cannot reach " + base + ": " + org.error + "\n");
    return 1;
  }
  if (org.status != 200) {
    errOut(versionLine("quarn-hook v"));
    errOut("Error: /v1/orgs/me returned HTTP " + std::to_string(org.status) + "\n");
    errOut(prefixLine);
    return 1;
  }
  std::string orgName, tier;
  hook::decodeBannerOrg(org.body, &orgName, &tier);

  std::string charterName = "(none)";
  size_t rules = 0;
  http::Response charters = gatewayGet("/v1/charters");
  if (answered(charters) && charters.status == 200) {
    Result<std::vector<hook::CharterItem>> items = hook::decodeCharterList(charters.body);
    if (items.ok()) {
      for (const hook::CharterItem& item : *items) {
        if (item.Status != "active") continue;
        charterName = item.Name;
        rules = ruleCount(item.Rules);
        break;
      }
    }
  }

  errOut(versionLine("QUARN Hook "));
  errOut("Authenticated as: " + orgName + "\n");
  errOut("Tier: " + tier + "\n");
  errOut("Charter: " + charterName + " (" + std::to_string(rules) + " rule" +
         (rules == 1 ? "" : "s") + ")\n");
  errOut("Endpoint: " + base + "\n");
  errOut("Credential source: " + hook::detectCredentialSource() + "\n");
  errOut(prefixLine);
  return 0;
}

int runWhoami() { return runWhoamiTo(output::Err); }

}  // namespace quarn::setup
