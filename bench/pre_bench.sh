#!/usr/bin/env bash
# Cost of one whole `quarn-hook pre` process on the governed path, against a
# stub gateway on loopback and a fake `claude` that exits at once:
#   (a) no API key, (l) learning mode without a key (the local floor only) for
#   an allowed call and for one the floor denies, (b) local evaluation of a
#   100-rule charter from a warm organisation and charter cache, (c) gateway
#   evaluation;
# beside the cost of starting a trivial executable, one that loads libcurl as
# the first request does, the fake claude alone and the stub's answer alone;
# then (b) with every flush to disk skipped, and (d) 64 conformance gate calls
# at once on a disk whose every flush takes 100 ms longer (tests/shim/
# slow_flush.cc, preloaded): how many get their lone-call verdict (allowed).
#
#   bench/pre_bench.sh [path/to/quarn-hook...]  (default: a release build in build-pre-bench;
#                                                several binaries are measured in turn)
#   N=500 bench/pre_bench.sh                    (calls per case; default 200)
#   IR=1 bench/pre_bench.sh                     (also one run of each case under
#                                                callgrind: instructions executed)
set -euo pipefail
cd "$(dirname "$0")/.."
N=${N:-200}
BINS=("$@")
if [ ${#BINS[@]} -eq 0 ]; then
  cmake -S . -B build-pre-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build build-pre-bench --target quarn-hook >/dev/null
  BINS=(build-pre-bench/quarn-hook)
fi

WORK=$(mktemp -d)
STUB_PID=
cleanup() {
  [ -n "$STUB_PID" ] && kill "$STUB_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

CXX=${CXX:-c++}
$CXX -O2 -std=c++20 bench/pre_bench_driver.cc $(pkg-config --cflags --libs cpp-httplib) -lpthread \
  -o "$WORK/driver"
printf 'int main() { return 0; }\n' >"$WORK/trivial.cc"
$CXX -O2 "$WORK/trivial.cc" -o "$WORK/trivial"
# Loads libcurl and initialises it the way the hook's first request does.
cat >"$WORK/loadcurl.cc" <<'EOF'
#include <curl/curl.h>
#include <dlfcn.h>
int main() {
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  auto init = lib ? reinterpret_cast<CURLcode (*)(long)>(dlsym(lib, "curl_global_init")) : nullptr;
  return init && init(CURL_GLOBAL_DEFAULT) == CURLE_OK ? 0 : 1;
}
EOF
$CXX -O2 "$WORK/loadcurl.cc" -o "$WORK/loadcurl" -ldl
$CXX -O2 -shared -fPIC tests/shim/slow_flush.cc -o "$WORK/slow_flush.so" -ldl
mkdir -p "$WORK/bin" "$WORK/home" "$WORK/tmp"
printf '#include <cstdio>\nint main() { std::puts("2.1.104 (Claude Code)"); }\n' >"$WORK/claude.cc"
$CXX -O2 "$WORK/claude.cc" -o "$WORK/bin/claude"

# 100 rules, none of which matches the benchmarked call: every one is tried.
{
  printf '['
  for i in $(seq 1 100); do
    [ "$i" -gt 1 ] && printf ','
    printf '{"tool":"Bash","pattern":"^(deploy-%d|release-%d)\\\\s+--force","verdict":"deny","rule_id":"r-%d"}' "$i" "$i" "$i"
  done
  printf ']'
} >"$WORK/rules.json"

"$WORK/driver" stub "$WORK/port" "$WORK/rules.json" &
STUB_PID=$!
for _ in $(seq 1 50); do [ -s "$WORK/port" ] && break; sleep 0.1; done
URL="http://127.0.0.1:$(cat "$WORK/port")"

printf '%s' '{"session_id":"bench","tool_name":"Bash","tool_input":{"command":"make -j8 test"}}' >"$WORK/call.json"
printf '%s' '{"session_id":"bench","tool_name":"Bash","tool_input":{"command":"env -i claude -p hi"}}' >"$WORK/deny.json"
# A call a bootstrap gate admits, with a receipt.
printf '%s' '{"session_id":"bench","tool_name":"Bash","tool_input":{"command":"quarn-hook install --apply"}}' >"$WORK/install.json"
: >"$WORK/empty"

export HOME="$WORK/home" TMPDIR="$WORK/tmp" PATH="$WORK/bin:/usr/bin:/bin" QUARN_GATEWAY_URL="$URL"
export QUARN_AGENT_ID=bench-agent
unset QUARN_API_KEY QUARN_MODE QUARN_TIMEOUT_MS http_proxy HTTP_PROXY https_proxy HTTPS_PROXY || true

# run NAME STDIN CMD...: N timed calls, then (IR=1) the instructions of one
# call under callgrind, the children it starts not counted.
run() {
  local name=$1 in=$2
  shift 2
  "$WORK/driver" run "$name" "$N" "$in" "$@"
  if [ "${IR:-0}" = 1 ]; then
    local ir
    # A deny exits with 2.
    ir=$({ valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" <"$in" 2>&1 >/dev/null ||
      true; } | sed -n 's/.*Collected : *//p')
    printf '%-26s instructions %s\n' "$name" "$ir"
  fi
}

run "trivial executable" "$WORK/empty" "$WORK/trivial"
run "trivial, loading libcurl" "$WORK/empty" "$WORK/loadcurl"
run "fake claude --version" "$WORK/empty" "$WORK/bin/claude" --version
"$WORK/driver" ping "stub evaluate round trip" "$N" "$URL"

for BIN in "${BINS[@]}"; do
  BIN=$(realpath "$BIN")
  echo "quarn-hook pre, $N calls per case ($BIN)"
  unset QUARN_API_KEY
  run "quarn-hook --version" "$WORK/empty" "$BIN" --version
  run "(a) no API key" "$WORK/call.json" "$BIN" pre
  QUARN_MODE=learning run "(l) learning, allowed" "$WORK/call.json" "$BIN" pre
  QUARN_MODE=learning run "(l) learning, floor deny" "$WORK/deny.json" "$BIN" pre

  export QUARN_API_KEY=bench-local
  "$WORK/driver" run "warm-up" 1 "$WORK/call.json" "$BIN" pre >/dev/null
  run "(b) local, warm caches" "$WORK/call.json" "$BIN" pre
  # The same without a claude on PATH: the host-version check is skipped.
  PATH=/usr/bin:/bin run "(b) without claude" "$WORK/call.json" "$BIN" pre
  # The same with every flush to disk skipped.
  LD_PRELOAD="$WORK/slow_flush.so" QUARN_TEST_FLUSH_SKIP=1 \
    "$WORK/driver" run "(b) flushes skipped" "$N" "$WORK/call.json" "$BIN" pre

  export QUARN_API_KEY=bench-gateway
  "$WORK/driver" run "warm-up" 1 "$WORK/call.json" "$BIN" pre >/dev/null
  run "(c) gateway evaluation" "$WORK/call.json" "$BIN" pre

  # A fresh bootstrap gate per round, created without the shim; no API key,
  # so no receipt is reported.
  for round in 1 2 3; do
    gate="$WORK/gate-$round"
    mkdir -p "$gate"
    HOME="$gate" "$BIN" conformance init >/dev/null
    HOME="$gate" LD_PRELOAD="$WORK/slow_flush.so" QUARN_TEST_FLUSH_DELAY_MS=100 \
      env -u QUARN_API_KEY "$WORK/driver" parallel "(d) 64 gate calls, +100 ms" 64 \
      "$WORK/install.json" "$BIN" pre
    rm -rf "$gate"
  done
done
