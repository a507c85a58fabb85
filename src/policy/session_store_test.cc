/*
 * Exercises the session state store against one fake clock, which each test's SetUp sets to a
 * fixed instant and installs as the process clock, and which TearDown uninstalls. Each test makes
 * its own store with NewSessionStateStore and never frees it, because that store's sweep thread
 * keeps using it. Expiry is driven by advancing the fake clock, so only the background sweep test
 * waits on real time, polling Size until the sweep has run.
 */
#include "policy/session_store.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/fake_clock.h"

namespace quarn::policy {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

// Put sets expiresAt, so the tests compare it with clock_.Now() at the time of the Put.
std::shared_ptr<SessionState> State(const std::string& id) {
  auto s = std::make_shared<SessionState>();
  s->sessionID = id;
  s->framework = "claude_code";
  return s;
}

// Sweep threads outlive their test, so the clock they may read is never destroyed.
quarn::testing::FakeClock& SharedClock() {
  static quarn::testing::FakeClock* clock = new quarn::testing::FakeClock();
  return *clock;
}

class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.Set(timefmt::FromUnixSeconds(1772366400));
    SetClockForTesting(&clock_);
  }
  void TearDown() override { SetClockForTesting(nullptr); }

  // A reference, so every fixture instance sets and advances the one clock that leaked sweep
  // threads may read.
  quarn::testing::FakeClock& clock_ = SharedClock();
};

TEST_F(SessionStoreTest, PutStoresTheRecordItselfAndReplaces) {
  SessionStateStore* store = NewSessionStateStore();
  auto a = State("s-1");
  store->Put(a);
  EXPECT_EQ(store->Get("s-1"), a);
  EXPECT_EQ(a->expiresAt, clock_.Now() + hours(24));
  EXPECT_EQ(store->Get("s-2"), nullptr);

  // A second Put under s-1 an hour later replaces the first record and restarts the 24 hours from
  // the new now.
  clock_.Advance(hours(1));
  auto b = State("s-1");
  store->Put(b);
  EXPECT_EQ(store->Get("s-1"), b);
  EXPECT_EQ(b->expiresAt, clock_.Now() + hours(24));
  EXPECT_EQ(store->Size(), 1u);

  // The empty session id is a key like any other.
  auto anon = State("");
  store->Put(anon);
  EXPECT_EQ(store->Get(""), anon);
  EXPECT_EQ(store->Size(), 2u);
}

TEST_F(SessionStoreTest, ExpiryAndSweep) {
  SessionStateStore* store = NewSessionStateStore();
  store->Put(State("old"));
  clock_.Advance(hours(1));
  store->Put(State("young"));

  // At exactly expiresAt an entry is still live; one tick later it is not,
  // yet it stays in the map until a sweep.
  clock_.Advance(hours(23));
  // Now is exactly 24 hours after the first Put: Get rejects only now > expiresAt and the sweep
  // removes only expiresAt < now.
  EXPECT_NE(store->Get("old"), nullptr);
  store->EvictExpired();
  EXPECT_EQ(store->Size(), 2u);

  clock_.Advance(nanoseconds(1));
  EXPECT_EQ(store->Get("old"), nullptr);
  EXPECT_NE(store->Get("young"), nullptr);
  EXPECT_EQ(store->Size(), 2u);

  store->EvictExpired();
  EXPECT_EQ(store->Size(), 1u);
  EXPECT_NE(store->Get("young"), nullptr);
}

TEST_F(SessionStoreTest, BackgroundSweepRemovesExpiredEntries) {
  SessionStateStore* store = NewSessionStateStore(std::chrono::milliseconds(5));
  store->Put(State("s"));
  // After 25 hours "s" has expired while "fresh" gets a new 24 hours; the 10-second deadline keeps
  // a stalled sweep from hanging the test.
  clock_.Advance(hours(25));
  store->Put(State("fresh"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (store->Size() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(store->Size(), 1u);
  EXPECT_NE(store->Get("fresh"), nullptr);
}

TEST_F(SessionStoreTest, ConcurrentUseWithSweep) {
  SessionStateStore* store = NewSessionStateStore(std::chrono::milliseconds(1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([store, t] {
      for (int i = 0; i < 500; ++i) {
        // (t * 7 + i) % 13 spreads the four threads over 13 shared ids; for example, t=1, i=0
        // gives s-7.
        std::string id = "s-" + std::to_string((t * 7 + i) % 13);
        store->Put(State(id));
        auto got = store->Get(id);
        if (got != nullptr) {
          EXPECT_EQ(got->sessionID, id);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // A Put under an existing id replaces it, so at most 13 entries remain.
  EXPECT_LE(store->Size(), 13u);
}

}  // namespace
}  // namespace quarn::policy
