/*
 * Checks three things: a repeated pattern yields the very same stored expression, failed compiles
 * leave the cache size unchanged, and threads sharing a few patterns all get working matches.
 */
#include "hook/regex_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quarn::hook {
namespace {

TEST(RegexCacheTest, CompiledPatternIsReusedAndErrorsAreNotKept) {
  // The cache outlives every test, so sizes are compared with this baseline rather than zero.
  const size_t before = RegexCacheSizeForTesting();
  Result<RegexPtr> a = RegexpCompileCached("cache-test (x|y)+");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE((*a)->Match("a cache-test xyx b"));
  Result<RegexPtr> again = RegexpCompileCached("cache-test (x|y)+");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(a->get(), again->get()) << "a hit returns the stored expression";
  EXPECT_EQ(RegexCacheSizeForTesting(), before + 1);

  // A failing pattern is tried twice; the size check after the loop shows neither attempt left an
  // entry.
  for (int i = 0; i < 2; ++i) {
    Result<RegexPtr> bad = RegexpCompileCached("cache-test (unclosed");
    EXPECT_FALSE(bad.ok());
    EXPECT_FALSE(bad.error().message().empty());
  }
  EXPECT_EQ(RegexCacheSizeForTesting(), before + 1);
}

TEST(RegexCacheTest, ConcurrentUseOfOnePatternAgrees) {
  std::vector<std::thread> threads;
  std::vector<int> matched(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &matched] {
      for (int i = 0; i < 200; ++i) {
        // Eight threads cycle through ten patterns, so the same pattern is looked up and inserted
        // concurrently; all 200 calls in each thread must match.
        Result<RegexPtr> re = RegexpCompileCached("concurrent-" + std::to_string(i % 10) + " .*");
        if (re.ok() && (*re)->Match("concurrent-" + std::to_string(i % 10) + " go")) ++matched[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int m : matched) EXPECT_EQ(m, 200);
}

}  // namespace
}  // namespace quarn::hook
