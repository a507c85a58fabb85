// The daily banner: which organisation, plan and charter are in force, shown
// at most once a day on standard error.
#ifndef QUARN_HOOK_BANNER_H_
#define QUARN_HOOK_BANNER_H_

#include <string>
#include <string_view>

namespace quarn::hook {

// <temporary directory>/quarn-hook-banner-<local date>.
std::string BannerMarkerPath();

// The banner line for an organisation name, plan and charter name (the
// charter part left out when the name is empty), "\n" included.
std::string BannerLine(std::string_view orgName, std::string_view tier,
                       std::string_view charterName);

// The org_name and tier of a GET /v1/orgs/me answer (first JSON value; what
// does not decode stays empty).
void DecodeBannerOrg(std::string_view body, std::string* orgName, std::string* tier);

// The name of the first item of a GET /v1/charters answer whose status is
// exactly "active"; "" when there is none.
std::string ActiveCharterName(std::string_view body);

// Shows the banner when it has not been shown today; never fails the call.
// `apiKey` is QUARN_API_KEY as the caller read it.
void PrintBannerOnce(const std::string& apiKey);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_BANNER_H_
