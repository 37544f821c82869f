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
# Only a case that times out is run once more: under heavy load the wineserver itself
# has been seen to crash, and every Wine process then waits until its time-out (see
# README). A case that fails is never retried, and every retried case is named at the
# end of the run, so that a flaky case is seen.
log="$build/ctest-output.log"
set +e
"$root/scripts/wine_session.sh" "$build" ctest --test-dir "$build" --output-on-failure \
  --repeat after-timeout:2 -O "$log" \
  -j "$jobs" "${ctest_args[@]}"
rc=$?
set -e
retried="$(sed -nE 's/^.*Test +#[0-9]+: ([^ ]+) .*\*\*\*Timeout.*$/\1/p' "$log" | sort -u)"
if [ -n "$retried" ]; then
  echo
  echo "Cases that timed out and were run once more:"
  printf '  %s\n' $retried
  # ctest's own closing lines stay the last ones of the run.
  echo
  grep -E '^[0-9]+% tests passed|^Total Test time' "$log" | tail -n 2
fi
exit $rc
