#!/usr/bin/env bash
# An independent reader of the writer's dumps: lldb (a host program, outside Wine)
# opens the dump of a real crashed client and must show the crashing thread stopped
# in the client's faulting function with the exception code, and every module.
#
#   minidump_lldb_check.sh TEST_EXE WORK_DIR
#
# TEST_EXE is minidump_win_tests.exe; its test writes the dump and a list of what the
# snapshot held ("<dump>.expect") when FAULTBAY_MINIDUMP_KEEP_DUMP names a path. Runs
# under the build's Wine session (WINEPREFIX set, server up), as ctest does.
set -uo pipefail
exe="$1"
work="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }
# Windows programs start through the session's case runner (test/case_runner/).
case_client="${KESTREL_CASE_CLIENT:-}"
[ -n "$case_client" ] || fail "KESTREL_CASE_CLIENT is not set: run inside scripts/wine_session.sh"

command -v lldb >/dev/null || fail "lldb is not installed"
rm -rf "$work" && mkdir -p "$work" || fail "cannot create $work"
dump="$work/client.dmp"
dump_windows="$("$case_client" --windows-path "$dump")" || fail "no Windows path for it"

FAULTBAY_MINIDUMP_KEEP_DUMP="$dump_windows" "$case_client" "$exe" \
  --gtest_filter=MinidumpFileWriterWinTest.CrashedClientReadByDbghelp >"$work/wine_test.log" 2>&1 \
  || { cat "$work/wine_test.log" >&2; fail "the Wine test that writes the dump failed"; }
[ -s "$dump" ] || fail "no dump at $dump"
[ -s "$dump.expect" ] || fail "no $dump.expect"

# lldb prints a harmless Python error without its own modules on the path.
export PYTHONPATH="/usr/lib/llvm-14/lib/python3.11/dist-packages${PYTHONPATH:+:$PYTHONPATH}"
timeout 300 lldb -b -c "$dump" \
  -O "settings append target.exec-search-paths $(dirname "$exe")" \
  -o "thread list" -o "image list" -o "bt" >"$work/lldb.out" 2>&1 \
  || { cat "$work/lldb.out" >&2; fail "lldb failed"; }
out="$work/lldb.out"

expected_modules="$(sed -n 's/^modules=//p' "$dump.expect")"
exception_thread="$(sed -n 's/^exception_thread=//p' "$dump.expect")"

# The crashing thread is the selected one, stopped by the access violation, inside
# the client's faulting function.
stopped="$(grep -E '^\* thread #[0-9]+: tid = ' "$out" | head -n 1)"
[ -n "$stopped" ] || { cat "$out" >&2; fail "no stopped thread"; }
stopped_tid="$(sed -E 's/^.*tid = (0x[0-9a-fA-F]+),.*$/\1/' <<<"$stopped")"
[ $((stopped_tid)) -eq $((exception_thread)) ] \
  || { cat "$out" >&2; fail "stopped thread $stopped_tid is not the crashing thread $exception_thread"; }
grep -E "FaultbayTestCrashingFunction.*stop reason = Exception 0xc0000005" <<<"$stopped" >/dev/null \
  || { cat "$out" >&2; fail "thread list lacks the fault in FaultbayTestCrashingFunction"; }
grep -E "^  \* frame #0: .*FaultbayTestCrashingFunction" "$out" >/dev/null \
  || { cat "$out" >&2; fail "bt does not start in the faulting function"; }

# Every module of the snapshot, and no other.
listed="$(grep -cE '^\[ *[0-9]+\] ' "$out")"
[ "$listed" = "$expected_modules" ] \
  || { cat "$out" >&2; fail "image list shows $listed modules, the snapshot had $expected_modules"; }
while read -r module; do
  grep -iE "^\[ *[0-9]+\] .*[\\\\/]${module//./\\.} *$" "$out" >/dev/null \
    || { cat "$out" >&2; fail "image list lacks $module"; }
done < <(sed -n 's/^module=//p' "$dump.expect")

echo "lldb agrees with the writer: $listed modules, crash in FaultbayTestCrashingFunction"
