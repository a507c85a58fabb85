// Releases threads at the same moment, for tests of races.
#ifndef QUARN_TESTS_SUPPORT_RACE_H_
#define QUARN_TESTS_SUPPORT_RACE_H_

#include <atomic>
#include <thread>
#include <vector>

namespace quarn::testing {

// Runs fn(0) to fn(n - 1) on n threads that start together (each spins until
// all have started), then joins them.
template <class F>
void RunAtOnce(int n, F fn) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&ready, &fn, n, i] {
      ready.fetch_add(1);
      while (ready.load() < n) {
      }
      fn(i);
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace quarn::testing

#endif  // QUARN_TESTS_SUPPORT_RACE_H_
