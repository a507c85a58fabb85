#!/usr/bin/env bash
# Builds build/quarn-hook (release settings, the production signing key).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" >/dev/null
cmake --build build --target quarn-hook
