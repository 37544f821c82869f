#!/usr/bin/env bash
# Runs every demo step (scripts/demo_<name>.sh BUILD_DIR) in name order inside one Wine
# session; fails as soon as a step fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"
ran=0
for step in "$root"/scripts/demo_[a-z]*.sh; do
  [ "$step" = "$root/scripts/demo_steps.sh" ] && continue
  [ -x "$step" ] || continue
  echo "=== $(basename "$step" .sh | sed 's/^demo_//') ==="
  "$step" "$build"
  ran=$((ran + 1))
done
[ "$ran" -gt 0 ] || { echo "no demo steps" >&2; exit 1; }
echo "demo: all $ran step(s) succeeded"
