#!/usr/bin/env bash
# Builds kestrel.exe and every test, checks the lock annotations of every source
# (scripts/thread_safety_check.sh, about a minute), then runs the tests under Wine
# with a private prefix inside the build tree, under a virtual X display.
#
#   scripts/test.sh [--build-dir DIR] [--build-only] [ctest arguments...]
#
# On a fresh Debian machine as root it first installs what it needs with apt-get;
# as another user it prints the apt-get command and stops.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/out/default"
build_only=0
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$(realpath -m "$2")"; shift 2 ;;
    --build-only) build_only=1; shift ;;
    *) ctest_args+=("$1"); shift ;;
  esac
done
"$root/scripts/setup.sh"
deps="$("$root/scripts/deps.sh" | tail -n 1)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DKESTREL_DEPS_PREFIX="$deps" >/dev/null
cmake --build "$build" -j "$(nproc)"
[ "$build_only" = 1 ] && exit 0
"$root/scripts/thread_safety_check.sh" "$build"
# Tests start processes of their own; more than 8 at once only adds Wine contention.
jobs="$(nproc)"; [ "$jobs" -gt 8 ] && jobs=8
# A case that fails or times out is run once more: on a crowded machine a Wine process
# start now and then stalls far past its time (see README); a real fault fails twice.
exec "$root/scripts/wine_session.sh" "$build" ctest --test-dir "$build" --output-on-failure \
  --repeat until-pass:2 \
  -j "$jobs" "${ctest_args[@]}"
