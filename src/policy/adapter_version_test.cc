/*
 * Checks that the adapter version starts at the default and that a replacement shows in both the
 * version and the captured-by string.
 */
#include "policy/adapter_version.h"

#include <gtest/gtest.h>

namespace quarn::policy {
namespace {

TEST(AdapterVersionTest, DefaultAndReplacedVersionReachCapturedBy) {
  EXPECT_EQ(AdapterVersion(), "0.2.0");
  EXPECT_EQ(CapturedByString(), "quarn-claude-code@0.2.0");

  SetAdapterVersion("1.4.2");
  EXPECT_EQ(AdapterVersion(), "1.4.2");
  EXPECT_EQ(CapturedByString(), "quarn-claude-code@1.4.2");
  // Puts the default back, because the version is process-wide and later tests in the same binary
  // read it.
  SetAdapterVersion(kDefaultAdapterVersion);
}

}  // namespace
}  // namespace quarn::policy
