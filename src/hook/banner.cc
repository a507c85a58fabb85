#include "hook/banner.h"

#include <chrono>

#include "base/clock.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json.h"
#include "base/output.h"
#include "hook/gateway.h"
#include "policy/gateway_request.h"

namespace quarn::hook {

namespace {

constexpr std::chrono::seconds kBannerTimeout{3};
constexpr char kSeparator[] = " \xC2\xB7 ";  // " · "

// A member of the wrong type stays empty and the others are read all the
// same: the banner shows what it can.
void BindLenient(const json::Value& obj, std::string_view field, std::string* out) {
  (void)json::BindString(obj, field, out);
}

// A GET of `path` with the key and the observability headers (no session).
http::Response BannerGet(const std::string& base, const char* path, const std::string& apiKey) {
  http::Request req = policy::NewGatewayRequest(base, apiKey, "GET", path, kBannerTimeout);
  SetObservabilityHeaders(&req, "");
  return http::Send(req);
}

}  // namespace

std::string BannerMarkerPath() {
  return file::Join({file::TempDir(), "quarn-hook-banner-" + timefmt::LocalDate(GetClock().Now())});
}

std::string BannerLine(std::string_view orgName, std::string_view tier,
                       std::string_view charterName) {
  std::string line = "[QUARN] ";
  line += orgName;
  line += kSeparator;
  line += tier;
  if (!charterName.empty()) {
    line += kSeparator;
    line += charterName;
  }
  line += '\n';
  return line;
}

void DecodeBannerOrg(std::string_view body, std::string* orgName, std::string* tier) {
  Result<json::Value> doc = json::ParseFirst(body);
  if (!doc.ok() || !doc->IsObject()) return;
  BindLenient(*doc, "org_name", orgName);
  BindLenient(*doc, "tier", tier);
}

std::string ActiveCharterName(std::string_view body) {
  Result<json::Value> doc = json::ParseFirst(body);
  if (!doc.ok() || !doc->IsObject()) return "";
  // Repeated members apply in order: null clears the list, a value of the
  // wrong type is skipped and leaves the earlier list in place.
  const json::Value* items = nullptr;
  for (const json::Value* v : doc->FindAll("items")) {
    if (v->IsNull()) items = nullptr;
    if (v->IsArray()) items = v;
  }
  if (items == nullptr) return "";
  for (const json::Value& item : items->items) {
    if (!item.IsObject()) continue;
    std::string name, status;
    BindLenient(item, "name", &name);
    BindLenient(item, "status", &status);
    if (status == "active") return name;
  }
  return "";
}

void PrintBannerOnce(const std::string& apiKey) {
  // The marker lives in a shared directory: its mere presence (not followed
  // when it is a link) means today's banner was shown.
  const std::string marker = BannerMarkerPath();
  if (file::Exists(marker)) return;

  const std::string base = GatewayBaseURL();
  http::Response org = BannerGet(base, "/v1/orgs/me", apiKey);
  if (org.failure == http::Failure::kBuild || org.failure == http::Failure::kSend ||
      org.status != 200) {
    return;
  }
  std::string orgName, tier;
  DecodeBannerOrg(org.body, &orgName, &tier);

  std::string charterName;
  http::Response charters = BannerGet(base, "/v1/charters", apiKey);
  if (charters.failure != http::Failure::kBuild && charters.failure != http::Failure::kSend &&
      charters.status == 200) {
    charterName = ActiveCharterName(charters.body);
  }

  output::Err(BannerLine(orgName, tier, charterName));
  (void)file::WriteNoFollow(marker, "1", file::Flush::kNo, 0644);  // shared: others may see it
}

}  // namespace quarn::hook
