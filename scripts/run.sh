#!/usr/bin/env bash
# Builds when needed, then runs build/quarn-hook with the given arguments
# (for example: scripts/run.sh pre < call.json).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" >&2
exec "$root/build/quarn-hook" "$@"
