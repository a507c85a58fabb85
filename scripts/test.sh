#!/usr/bin/env bash
# Builds and runs every test twice: a normal build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build. Test builds compile in the test signing key.
# QUARN_SLOW=1 also runs the slow tests (CI sets it).
# The real-host tests install the pinned host with npm: Debian's nodejs and npm
# are installed when node or npm is missing, and the last line says whether
# those tests ran in each build, or why not.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  scripts/setup.sh nodejs npm || echo "test: could not install nodejs and npm" >&2
fi
jobs=$(nproc)
builds=(build-test build-asan)
rm -f "${builds[@]/%//host-e2e-report}"

host_report() {  # what the real-host tests did in each build
  local line=() dir name
  for dir in "${builds[@]}"; do
    name=normal; [ "$dir" = build-asan ] && name="ASan + UBSan"
    if [ -s "$dir/host-e2e-report" ]; then
      line+=("$name build $(head -n 1 "$dir/host-e2e-report")")
    else
      line+=("$name build not reached")
    fi
  done
  echo "real-host tests: ${line[0]}; ${line[1]}"
}
trap host_report EXIT
key_args=(-DQUARN_SIGNING_KEY_PEM="$PWD/tests/testdata/keys/test-signing-public.pem"
          -DQUARN_SIGNING_KEY_NEXT_PEM="$PWD/tests/testdata/keys/test-next-public.pem")
label_args=(-LE slow)
[ "${QUARN_SLOW:-0}" = 1 ] && label_args=()

run_suite() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${key_args[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && QUARN_E2E_REPORT="$PWD/host-e2e-report" \
     ctest --output-on-failure -j "$jobs" --timeout 300 "${label_args[@]}")
}

echo "== normal build =="
run_suite "${builds[0]}"
echo "== ASan + UBSan build =="
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite "${builds[1]}" -DQUARN_SANITIZE=ON

if command -v clang++ >/dev/null; then
  echo "== fuzzing (brief) =="
  scripts/fuzz.sh 20
fi
