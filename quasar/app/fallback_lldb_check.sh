#!/usr/bin/env bash
# An independent reader of fallback dumps: lldb (a host program, outside Wine) opens the
# dump that the fallback handler wrote of a really crashed crash handler, and must show
# the handler's faulting thread stopped by the access violation in the handler's
# deliberate fault, with kestrel.exe among the modules.
#
#   fallback_lldb_check.sh TEST_EXE WORK_DIR
#
# TEST_EXE is fallback_handler_win_tests.exe; its crash test keeps the dump and the
# crashing thread id ("<dump>.expect") when FALLBACK_KEEP_DUMP names a path. Runs under
# the build's Wine session (WINEPREFIX set, server up), as ctest does.
set -uo pipefail
exe="$1"
work="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }
# Windows programs start through the session's case runner (test/case_runner/).
case_client="${KESTREL_CASE_CLIENT:-}"
[ -n "$case_client" ] || fail "KESTREL_CASE_CLIENT is not set: run inside scripts/wine_session.sh"

command -v lldb >/dev/null || fail "lldb is not installed"
rm -rf "$work" && mkdir -p "$work" || fail "cannot create $work"
dump="$work/handler.dmp"
dump_windows="$("$case_client" --windows-path "$dump")" || fail "no Windows path for it"

FALLBACK_KEEP_DUMP="$dump_windows" "$case_client" "$exe" \
  --gtest_filter=FallbackHandlerTest.HandlerCrashEndsAsAFallbackReport >"$work/wine_test.log" 2>&1 \
  || { cat "$work/wine_test.log" >&2; fail "the Wine test that crashes the handler failed"; }
[ -s "$dump" ] || fail "no dump at $dump"
[ -s "$dump.expect" ] || fail "no $dump.expect"

export PYTHONPATH="/usr/lib/llvm-14/lib/python3.11/dist-packages${PYTHONPATH:+:$PYTHONPATH}"
bin="$(dirname "$exe")/../../bin"
timeout 300 lldb -b -c "$dump" \
  -O "settings append target.exec-search-paths $bin" \
  -o "thread list" -o "image list" -o "bt" >"$work/lldb.out" 2>&1 \
  || { cat "$work/lldb.out" >&2; fail "lldb failed"; }
out="$work/lldb.out"
exception_thread="$(sed -n 's/^exception_thread=//p' "$dump.expect")"

stopped="$(grep -E '^\* thread #[0-9]+: tid = ' "$out" | head -n 1)"
[ -n "$stopped" ] || { cat "$out" >&2; fail "no stopped thread"; }
stopped_tid="$(sed -E 's/^.*tid = (0x[0-9a-fA-F]+),.*$/\1/' <<<"$stopped")"
[ $((stopped_tid)) -eq $((exception_thread)) ] \
  || { cat "$out" >&2; fail "stopped thread $stopped_tid is not the crashing thread $exception_thread"; }
grep -E "CrashForTesting.*stop reason = Exception 0xc0000005" <<<"$stopped" >/dev/null \
  || { cat "$out" >&2; fail "thread list lacks the fault in CrashForTesting"; }
grep -E "^  \* frame #0: .*CrashForTesting" "$out" >/dev/null \
  || { cat "$out" >&2; fail "bt does not start in the handler's fault"; }
grep -iE '^\[ *[0-9]+\] .*[\\/]kestrel\.exe *$' "$out" >/dev/null \
  || { cat "$out" >&2; fail "image list lacks kestrel.exe"; }
threads="$(grep -cE '^  ?\*? ?thread #[0-9]+: tid = ' "$out")"
echo "lldb reads the fallback dump: $threads threads, crash in CrashForTesting"
