/*
 * Checks that StartDetached runs its task and that a refused thread comes back as an error Status,
 * not an exception. The refusal case runs in a death-test child, so whatever RefuseThreads changes
 * stays within that process.
 */
#include "base/thread.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "tests/support/no_threads.h"

namespace quarn::thread {
namespace {

TEST(StartDetachedTest, RunsTheTask) {
  std::atomic<bool> ran{false};
  ASSERT_TRUE(StartDetached([&ran] { ran = true; }).ok());
  // The test polls for up to about five seconds, because a detached thread cannot be joined.
  for (int i = 0; i < 5000 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(ran);
}

// A refused thread is an error with the system's reason, not an exception.
TEST(StartDetachedTest, RefusedThreadIsAnError) {
  // Exit code 90 marks a failed setup and 91 a wrong result; only 0 passes. _exit leaves without
  // running atexit handlers or static destructors.
  EXPECT_EXIT(
      {
        if (!quarn::testing::RefuseThreads()) _exit(90);
        bool ran = false;
        Status st = StartDetached([&ran] { ran = true; });
        _exit(!st.ok() && st.message() == "Resource temporarily unavailable" && !ran ? 0 : 91);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quarn::thread
