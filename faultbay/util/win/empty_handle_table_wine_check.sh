#!/usr/bin/env bash
# The Wine deviation that empty_handle_table_wine_check.exe shows, run in a Wine prefix
# of its own (BUILD_DIR/wineprefix-empty-handle-table, booted once and kept), so that the
# crash of its server touches no other test. Unlike every other test program, the
# check starts from Linux (`wine CHECK_EXE`), not through the session's case runner: it
# runs in a prefix of its own and brings that prefix's server down on purpose.
#
#   empty_handle_table_wine_check.sh BUILD_DIR CHECK_EXE
#
# Passes while Wine behaves as the README says (the server dies at the listing:
# "child-handles-closed=" with a count, then "wineserver crashed" and no "listed=" line);
# fails when the listing succeeds, so that the README row and the tests' caution can go.
set -euo pipefail
build="$(realpath -m "$1")"
check="$(realpath -m "$2")"
export WINEPREFIX="$build/wineprefix-empty-handle-table"
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
root="$(cd "$(dirname "$0")/../../.." && pwd)"
# When the server dies, every process of this prefix is left behind without it (the
# check's two processes, and the prefix's services and device hosts): each Wine process
# of the prefix goes at the end, found by its WINEPREFIX.
end_prefix() {
  wineserver -k 2>/dev/null || true
  python3 "$root/scripts/wine_prefix_processes.py" end --what "the check's own prefix" \
    "$WINEPREFIX" 2>&1 | sed -e 's/^/  /' || true
}
trap end_prefix EXIT
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
if [ ! -f "$WINEPREFIX/.booted" ]; then
  wineboot -i >/dev/null 2>&1
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /t REG_SZ /d none /f >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.booted"
fi
out="$WINEPREFIX/check-output.txt"
set +e
timeout 120 wine "$check" >"$out" 2>&1 </dev/null
rc=$?
set -e
end_prefix
output="$(cat "$out")"
# Not Wine's own words: scripts/test.sh looks for them in the run's log to tell a crash
# of the test prefix's server.
printf '%s\n(exit status %s)\n' "$output" "$rc" |
  sed -e 's/wineserver crashed, please enable coredumps.*/[the server of this check'"'"'s own prefix crashed]/'

if ! grep -q '^child-handles-closed=[1-9]' <<<"$output"; then
  echo "FAILED: the child's handles were not closed; the check proves nothing"
  exit 1
fi
if grep -q "listed=" <<<"$output"; then
  echo "FAILED: the system handle list was read with an empty handle table in the prefix;"
  echo "this Wine no longer has the deviation the README names"
  exit 1
fi
if ! grep -q 'wineserver crashed' <<<"$output"; then
  echo "FAILED: no listing and no server crash: something else went wrong"
  exit 1
fi
echo "deviation present: the Wine server died while listing the system's handles"
