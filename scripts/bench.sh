#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs every benchmark binary.
# Extra arguments go to each binary (e.g. --benchmark_filter=Evaluate).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
targets=()
for src in bench/*_bench.cc; do targets+=("$(basename "$src" .cc)"); done
cmake --build build-bench --target "${targets[@]}"
for bin in build-bench/bench/*_bench; do
  [ -x "$bin" ] || continue
  echo "== $(basename "$bin") =="
  "$bin" "$@"
done
