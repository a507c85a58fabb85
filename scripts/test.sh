#!/usr/bin/env bash
# Builds and runs every test twice: a normal build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build. Test builds compile in the test signing key.
# QUARN_SLOW=1 also runs the slow tests (CI sets it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
key_args=(-DQUARN_SIGNING_KEY_PEM="$PWD/tests/testdata/keys/test-signing-public.pem"
          -DQUARN_SIGNING_KEY_NEXT_PEM="$PWD/tests/testdata/keys/test-next-public.pem")
label_args=(-LE slow)
[ "${QUARN_SLOW:-0}" = 1 ] && label_args=()

run_suite() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${key_args[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 "${label_args[@]}")
}

echo "== normal build =="
run_suite build-test
echo "== ASan + UBSan build =="
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DQUARN_SANITIZE=ON

if command -v clang++ >/dev/null; then
  echo "== fuzzing (brief) =="
  scripts/fuzz.sh 20
fi
