#!/usr/bin/env bash
# The end-to-end demo: installs what is missing, builds, and runs the demo steps
# (scripts/demo_*.sh, in name order) under the build tree's private Wine prefix.
#
#   scripts/demo.sh [--build-dir DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/out/default"
if [ "${1:-}" = "--build-dir" ]; then build="$(realpath -m "$2")"; shift 2; fi
"$root/scripts/test.sh" --build-dir "$build" --build-only
exec "$root/scripts/wine_session.sh" "$build" "$root/scripts/demo_steps.sh" "$build"
