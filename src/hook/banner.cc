#include "hook/banner.h"

namespace quarn::hook {

// The marker check, the organisation and charter lookups and the banner line go here.
void printBannerOnce(const std::string& apiKey) {}

}  // namespace quarn::hook
