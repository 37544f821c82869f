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
# The host build first (scripts/fuzz.sh, no Wine, into BUILD_DIR-host): the portable
# core under AddressSanitizer and UndefinedBehaviorSanitizer, its unit tests, every
# fuzz target replaying its corpus and regression inputs, then fuzzing 10 s each.
"$root/scripts/fuzz.sh" --build-dir "$build-host" --ci 10
"$root/scripts/thread_safety_check.sh" "$build"
# Tests start processes of their own; more than 8 at once only adds Wine contention.
jobs="$(nproc)"; [ "$jobs" -gt 8 ] && jobs=8
# Every case starts from one Windows parent, the session's case runner (README,
# "Tests"), which keeps away the Wine server's crash on reading the system handle list
# beside a program started from Linux ("Known Wine deviations"). When the server
# crashes anyway, every case in flight ends at once with "wineserver crashed: ..."
# (test/case_runner/case_client.py watches the server), the cases after it fail the
# same way, and the cases that failed are run once more in a fresh session; every such
# case is named at the end of the run, so that a flaky case is seen. Without a server
# crash a failed case is never retried.
log="$build/ctest-output.log"
# The sessions name every process of the build tree's prefixes they had to end when
# they stopped (left without a server, or outliving it); the list is repeated at the end.
export KESTREL_SESSION_ENDED_LOG="$build/wine-session-ended.log"
: >"$KESTREL_SESSION_ENDED_LOG"
set +e
"$root/scripts/wine_session.sh" "$build" ctest --test-dir "$build" --output-on-failure \
  -O "$log" -j "$jobs" "${ctest_args[@]}"
rc=$?
set -e
crashed_cases=""
summary_log="$log"
if [ "$rc" != 0 ] && grep -q "wineserver crashed" "$build/Testing/Temporary/LastTest.log" 2>/dev/null; then
  crashed_cases="$(sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+) \(Failed\)$/\1/p' "$log" | sort -u)"
  if [ -n "$crashed_cases" ]; then
    echo
    echo "The Wine server crashed during the run; the cases that failed are run once more:"
    printf '  %s\n' $crashed_cases
    rerun_log="$build/ctest-rerun.log"
    set +e
    "$root/scripts/wine_session.sh" "$build" ctest --test-dir "$build" --output-on-failure \
      --rerun-failed -O "$rerun_log" -j "$jobs"
    rc=$?
    set -e
    summary_log="$rerun_log"
  fi
fi
# A case whose start Wine lost before it ran (CreateProcessW error 1359 in the case
# runner, README "Known Wine deviations") was started once more by the runner, which
# says so on the case's standard error; every such case is named here.
restarted_cases="$(awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
  /Wine lost this case.s process while it started/ { print name }' \
  "$build/Testing/Temporary/LastTest.log" 2>/dev/null | sort -u)"
if [ -n "$crashed_cases" ] || [ -n "$restarted_cases" ] || [ -s "$KESTREL_SESSION_ENDED_LOG" ]; then
  echo
  [ -n "$crashed_cases" ] && { echo "Cases that failed beside a crash of the Wine server and were run once more:"; printf '  %s\n' $crashed_cases; }
  [ -n "$restarted_cases" ] && { echo "Cases whose start Wine lost before they ran, started once more by the case runner:"; printf '  %s\n' $restarted_cases; }
  [ -s "$KESTREL_SESSION_ENDED_LOG" ] && { echo "Processes of the test prefixes that were still there when a session ended, and were ended:"; sed 's/^/  /' "$KESTREL_SESSION_ENDED_LOG"; }
  # ctest's own closing lines stay the last ones of the run.
  echo
  grep -E '^[0-9]+% tests passed|^Total Test time' "$summary_log" | tail -n 2
fi
exit $rc
