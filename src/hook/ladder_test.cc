#include "hook/ladder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hook/org_info.h"

namespace quarn::hook {
namespace {

TEST(CompareVersionsTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const std::vector<Case> cases = {
      {"2.1.104", "2.1.104", 0},
      {"2.1", "2.1.0", 0},
      {"2.1.0.0", "2.1", 0},
      {"", "0", 0},
      {"", "", 0},
      {"2.1.99", "2.1.104", -1},
      {"2.1.104", "2.1.99", 1},
      {"2.2", "2.1.104", 1},
      {"2.1.104.1", "2.1.104", 1},
      {"2.1", "2.1.104", -1},
      {"v2.1.200", "2.1.104", -1},  // "v2" counts as 0
      {"10.0.0", "9.99.99", 1},
      {"2.1.104-beta", "2.1.104", -1},  // not a number: 0
      {"+2.1.104", "2.1.104", 0},
      {"-1", "0", -1},
      {"2..104", "2.0.104", 0},
      {"99999999999999999999", "9223372036854775807", 0},  // clamped to the range's end
      {"-99999999999999999999", "-9223372036854775808", 0},
      {"3", "2.99999999999999999999", 1},
      {" 2.1.104", "2.1.104", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.want);
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want);
  }
}

TEST(IsEnforceModeTest, ExactPlanNames) {
  int enforcing = 0;
  for (const char* plan : kEnforcingPlans) {
    SCOPED_TRACE(plan);
    EXPECT_TRUE(isEnforceMode(plan));
    EXPECT_FALSE(isEnforceMode(std::string(plan) + " "));
    std::string upper(plan);
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    EXPECT_FALSE(isEnforceMode(upper));
    ++enforcing;
  }
  EXPECT_EQ(enforcing, 5);
  // A failed organisation lookup must leave the ladder enforcing.
  EXPECT_TRUE(isEnforceMode(kFallbackPlan));
  for (const char* plan : {"", "free", "starter", "pro", "advisory"}) {
    EXPECT_FALSE(isEnforceMode(plan)) << plan;
  }
}

}  // namespace
}  // namespace quarn::hook
