// The daily banner: which organisation, plan and charter are in force, shown
// at most once a day on standard error.
#ifndef QUARN_HOOK_BANNER_H_
#define QUARN_HOOK_BANNER_H_

#include <string>

namespace quarn::hook {

// Shows the banner when it has not been shown today; never fails the call.
// `apiKey` is QUARN_API_KEY as the caller read it.
void printBannerOnce(const std::string& apiKey);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_BANNER_H_
