// One conformance gate call of a pre hook: a bootstrap command the gate
// admits, so one receipt is appended and the state file replaced. Beside it
// the lock's own steps: opening the lock file and taking and releasing it
// (once per process), taking and releasing it again (once per further stretch
// of writes), and reading the journal's head back from its end (each stretch
// starts with it).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "base/env.h"
#include "base/file.h"
#include "conformance/gate.h"
#include "conformance/journal.h"
#include "conformance/state.h"

namespace {

using namespace quarn;

const char kCall[] =
    R"({"session_id":"s-1","tool_name":"Bash","tool_input":{"command":"quarn-hook install --apply"}})";

// A fresh HOME with an initialised gate; standard error (a line per call) is
// sent to /dev/null meanwhile.
struct GateHome {
  GateHome() {
    std::string dir = std::filesystem::temp_directory_path().string() + "/quarn-bench-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) abort();
    root = dir;
    env::Set("HOME", root);
    env::Unset("QUARN_API_KEY");
    env::Set("QUARN_AGENT_ID", "bench-agent");
    savedErr = dup(2);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    close(devnull);
    gate = std::make_unique<conformance::ConformanceGate>(conformance::ConformanceStateDir());
    if (!gate->Initialize().ok()) abort();
  }
  ~GateHome() {
    gate.reset();
    dup2(savedErr, 2);
    close(savedErr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
  int savedErr = -1;
  std::unique_ptr<conformance::ConformanceGate> gate;
};

void BM_GateCall(benchmark::State& state) {
  GateHome home;
  for (auto _ : state) {
    if (conformance::RunConformancePreWith(*home.gate, kCall) != 0) {
      state.SkipWithError("call not admitted");
      break;
    }
  }
}

void BM_LockOpenTakeRelease(benchmark::State& state) {
  GateHome home;
  const std::string path = home.gate->Path(conformance::kLockFileName);
  for (auto _ : state) {
    file::FileLock lock;
    if (!lock.Open(path).ok() || !lock.Lock(std::chrono::milliseconds(0)).ok()) abort();
    lock.Unlock();
  }
}

void BM_LockTakeRelease(benchmark::State& state) {
  GateHome home;
  file::FileLock lock;
  if (!lock.Open(home.gate->Path(conformance::kLockFileName)).ok()) abort();
  for (auto _ : state) {
    if (!lock.Lock(std::chrono::milliseconds(0)).ok()) abort();
    lock.Unlock();
  }
}

void BM_JournalHeadFromTheEnd(benchmark::State& state) {
  GateHome home;
  for (int i = 0; i < state.range(0); ++i) {
    (void)conformance::RunConformancePreWith(*home.gate, kCall);
  }
  for (auto _ : state) benchmark::DoNotOptimize(conformance::ReadChainHead(*home.gate));
}

// A stretch of writes with nothing in it: the lock taken, the head read back,
// the lock released.
void BM_EmptySection(benchmark::State& state) {
  GateHome home;
  for (int i = 0; i < state.range(0); ++i) {
    (void)conformance::RunConformancePreWith(*home.gate, kCall);
  }
  for (auto _ : state) {
    conformance::GateSection section(*home.gate);
    if (!section.ok()) abort();
  }
}

BENCHMARK(BM_GateCall);
BENCHMARK(BM_EmptySection)->Arg(1000);
BENCHMARK(BM_LockOpenTakeRelease);
BENCHMARK(BM_LockTakeRelease);
BENCHMARK(BM_JournalHeadFromTheEnd)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
