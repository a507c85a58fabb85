#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cc) with clang and runs each for
# SECONDS seconds on a scratch corpus seeded from fuzz/corpus/<name>/, with the
# dictionary fuzz/<name>.dict when there is one.
# Exits non-zero when a target crashes or fails to build.
# Usage: scripts/fuzz.sh [SECONDS]   (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
build=$PWD/build-fuzz

CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUARN_FUZZ=ON -DBUILD_TESTING=OFF \
  -DQUARN_SIGNING_KEY_PEM="$PWD/tests/testdata/keys/test-signing-public.pem" \
  -DQUARN_SIGNING_KEY_NEXT_PEM="$PWD/tests/testdata/keys/test-next-public.pem" >/dev/null

targets=()
for src in fuzz/*_fuzz.cc; do
  targets+=("$(basename "$src" .cc)")
done
cmake --build "$build" --target "${targets[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for t in "${targets[@]}"; do
  corpus=$scratch/$t
  mkdir -p "$corpus"
  seeds=fuzz/corpus/${t%_fuzz}
  [ -d "$seeds" ] && cp "$seeds"/* "$corpus"/ 2>/dev/null || true
  dict=()
  [ -f "fuzz/${t%_fuzz}.dict" ] && dict=(-dict="fuzz/${t%_fuzz}.dict")
  log=$build/$t.log
  if "$build/fuzz/$t" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=20 "${dict[@]}" \
       -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1 "$corpus" >"$log" 2>&1; then
    runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz: $t: no crash in ${secs}s ($runs runs)"
  else
    echo "fuzz: $t: FAILED (log $log, reproducer under $build/artifacts/)" >&2
    tail -n 40 "$log" >&2
    status=1
  fi
done
exit $status
