#!/usr/bin/env bash
# lldb (a host program, outside Wine) opens the reports of hostile clients: the
# capture test writes each report's dump to a path of our choice, and lldb must list
# the crashed client's threads with the crashing one stopped by the access violation.
#
#   hostile_dump_lldb_check.sh TEST_EXE WORK_DIR
#
# TEST_EXE is capture_tests.exe. Runs under the build's Wine session (WINEPREFIX set,
# server up), as ctest does.
set -uo pipefail
exe="$1"
work="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }
# Windows programs start through the session's case runner (test/case_runner/).
case_client="${KESTREL_CASE_CLIENT:-}"
[ -n "$case_client" ] || fail "KESTREL_CASE_CLIENT is not set: run inside scripts/wine_session.sh"

command -v lldb >/dev/null || fail "lldb is not installed"
rm -rf "$work" && mkdir -p "$work" || fail "cannot create $work"
export PYTHONPATH="/usr/lib/llvm-14/lib/python3.11/dist-packages${PYTHONPATH:+:$PYTHONPATH}"

for test in HostileSizesAreBoundedAndTheReportCommitted ForgedStreamTypesAreDropped; do
  dump="$work/$test.dmp"
  dump_windows="$("$case_client" --windows-path "$dump")" || fail "no Windows path for it"
  FAULTBAY_CAPTURE_KEEP_DUMP="$dump_windows" "$case_client" "$exe" \
    --gtest_filter="CrashReportExceptionHandlerTest.$test" >"$work/$test.wine.log" 2>&1 \
    || { cat "$work/$test.wine.log" >&2; fail "the Wine test $test failed"; }
  [ -s "$dump" ] || fail "no dump at $dump"
  out="$work/$test.lldb.out"
  timeout 300 lldb -b -c "$dump" -o "thread list" >"$out" 2>&1 \
    || { cat "$out" >&2; fail "lldb failed on the dump of $test"; }
  grep -E '^\* thread #[0-9]+: tid = .*stop reason = Exception 0xc0000005' "$out" >/dev/null \
    || { cat "$out" >&2; fail "$test: no thread stopped by the access violation"; }
  threads="$(grep -cE '^[ *] thread #[0-9]+: tid = ' "$out")"
  [ "$threads" -ge 3 ] || { cat "$out" >&2; fail "$test: $threads threads listed"; }
  echo "$test: lldb lists $threads threads, the crashing one stopped by 0xc0000005"
done
