#!/usr/bin/env bash
# Sandbox demonstration: kestrel.exe starts in the browser role from the demo install
# (bin/demo/, the stand-in main module with the crash demonstration's flow). It launches
# kestrel.exe as its crash handler, then its stand-in sandbox mode starts
# `kestrel.exe --type=renderer` through the broker services the executable handed it,
# as a sandboxed renderer (lockdown token, lockdown job, filtered environment, the
# patched services of its file interceptors, one file rule for the folder
# "renderer files"), tells its process id and resumes it. The renderer registers with
# the crash handler, lowers its rights, opens one file its rule allows and one it
# refuses, asks the handler for a dump without a crash and goes on, stays alive while
# this script reads it from outside with tools/process_inspect.exe (its token's groups
# and privileges, its job), and crashes; the script then shows the renderer's outcome
# lines, how both processes ended and the two reports the handler wrote (the requested
# dump and the crash).
#
# The refusal that sends a file open to the broker is a made one: Wine run as root
# opens every file whatever the token, so the browser writes a marker into the
# suspended renderer (KESTREL_STANDIN_SANDBOX_REFUSE) and the renderer's file
# interceptors refuse their own direct call for the names holding it. From there the
# renderer's rules, the channel, the broker's rules and the broker's own open run for
# real.
#
#   scripts/demo_sandbox.sh BUILD_DIR
#
# Expects the Wine prefix and server of BUILD_DIR to be up (as scripts/test.sh or
# scripts/wine_session.sh set them up).
set -euo pipefail
build="$(realpath -m "${1:?usage: demo_sandbox.sh BUILD_DIR}")"
demo="$build/bin/demo"
exe="$demo/kestrel.exe"
inspect="$build/tools/process_inspect.exe"
tool="$build/tools/faultbay_database_tool.exe"
version="$(ls "$demo" 2>/dev/null | grep -E '^[0-9]+(\.[0-9]+){3}$' | head -n 1 || true)"
for f in "$exe" "$demo/$version/quasar.dll" "$inspect" "$tool"; do
  [ -f "$f" ] || { echo "no $f: build first" >&2; exit 1; }
done
: "${WINEPREFIX:=$build/wineprefix}"
export WINEPREFIX WINEDEBUG="${WINEDEBUG:--all}"
win() { winepath -w "$1" 2>/dev/null; }

work="$build/demo_sandbox"
rm -rf "$work"
folder="$work/renderer files"
marker='\kestrel-made-refusal\'
mkdir -p "$folder/kestrel-made-refusal" "$work/kestrel-made-refusal" "$work/metrics"
allowed="$folder/kestrel-made-refusal/allowed.txt"
refused="$work/kestrel-made-refusal/outside.txt"
printf 'bytes the rule allows' >"$allowed"
printf 'bytes outside the rule' >"$refused"
report="$work/report.txt"
outcomes="$folder/outcomes.txt"
database="$(win "$work/db")"
stay_alive_ms=3000

# Polls (every 20 ms, at most 60 s) until FILE has a line matching REGEX.
wait_for_line() {
  local file="$1" regex="$2" i
  for i in $(seq 1 3000); do
    if [ -f "$file" ] && grep -q -e "$regex" "$file"; then return 0; fi
    sleep 0.02
  done
  return 1
}

echo "== kestrel.exe  (browser role, crash handler, KESTREL_STANDIN_SANDBOX_RENDERER=1)"
KESTREL_DEMO_FLOW=sandbox-crash \
KESTREL_DEMO_DATABASE="$database" \
KESTREL_DEMO_METRICS_DIR="$(win "$work/metrics")" \
KESTREL_DEMO_OUTPUT="$(win "$work/browser.txt")" \
KESTREL_STANDIN_REPORT="$(win "$report")" \
KESTREL_STANDIN_EXIT_CODE=0 \
KESTREL_STANDIN_CHANNEL= \
KESTREL_STANDIN_SANDBOX_RENDERER=1 \
KESTREL_STANDIN_SANDBOX_FOLDER="$(win "$folder")" \
KESTREL_STANDIN_SANDBOX_REFUSE="$marker" \
KESTREL_STANDIN_OUTCOMES="$(win "$outcomes")" \
KESTREL_STANDIN_OPEN_FILES="$(win "$allowed")|$(win "$refused")" \
KESTREL_STANDIN_STAY_ALIVE_MS="$stay_alive_ms" \
KESTREL_STANDIN_REQUEST_DUMP=1 \
KESTREL_STANDIN_CRASH=1 \
  wine "$exe" >"$work/stdout.txt" 2>"$work/stderr.txt" &
browser=$!

status=0
if ! wait_for_line "$report" '^sandboxed-renderer-\(pid\|error\)='; then
  echo "-- no renderer process id within 60 s" >&2
  status=1
fi
pid="$(sed -n 's/^sandboxed-renderer-pid=//p' "$report" 2>/dev/null | tr -d '\r')"
if [ -n "$pid" ]; then
  echo "-- the browser's standard output:"
  sed -e 's/^/   /' "$work/stdout.txt"
  if wait_for_line "$outcomes" '^requested-dump '; then
    echo "-- the renderer (pid $pid) read from outside while it stays alive ${stay_alive_ms} ms:"
    if wine "$inspect" "$pid" >"$work/account.txt" 2>&1; then
      sed -e 's/^/   /' "$work/account.txt"
      echo "   (the lockdown token: every group deny-only but the logon SID, every privilege"
      echo "    removed; Wine keeps a deny-only user SID's attributes at 0)"
      grep -q '^in-job=1' "$work/account.txt" || { echo "-- the renderer is not in a job" >&2; status=1; }
      grep -q '^running=1' "$work/account.txt" || { echo "-- the renderer ended before it was read" >&2; status=1; }
      if grep '^group=' "$work/account.txt" | grep -v -e 'integrity' -e 'logon-id' | grep -qv 'deny-only'; then
        echo "-- a group of the renderer's token is not deny-only" >&2
        status=1
      fi
    else
      sed -e 's/^/   /' "$work/account.txt"
      status=1
    fi
  else
    echo "-- the renderer wrote no dump request outcome within 60 s" >&2
    status=1
  fi
fi

set +e
wait "$browser"
rc=$?
set -e
echo "-- the browser's report (sandbox lines):"
grep -e '^sandboxed-renderer-' -e '^sandbox_' "$report" 2>/dev/null | sed -e 's/^/   /' || true
echo "-- the renderer's outcome lines ($outcomes):"
if [ -f "$outcomes" ]; then sed -e 's/^/   /' "$outcomes"; else echo "   (none)"; fi
echo "   (\"sandboxed=1\": kestrel.exe's IsSandboxedProcess in the renderer; of the"
echo "    environment only the broker's kept names are left, plus the WINE* variables that"
echo "    Wine adds to every new process; Wine's search path is named PATH, which the"
echo "    case-sensitive filter (it keeps \"Path\") drops. \"lowered-rights\": the target"
echo "    initialised at its entry and lowered its rights after start-up. Both files hold"
echo "    the made refusal's marker $marker, so the renderer's direct open of each was"
echo "    refused inside it and the request went to the broker: the file below"
echo "    \"renderer files\" the broker opened and handed over (the bytes read are the"
echo "    file's); the one beside the folder its rules refused (error 5). \"requested-dump"
echo "    result=done\": the renderer's crash handler wrote a report of it, as its main"
echo "    thread saw it, and let it go on.)"
grep -q "^open-file .*allowed\.txt opened=1 error=0 bytes=21 text=bytes the rule allows" \
  "$outcomes" 2>/dev/null || { echo "-- the allowed file was not opened through the broker" >&2; status=1; }
grep -q "^open-file .*outside\.txt opened=0 error=5 " "$outcomes" 2>/dev/null ||
  { echo "-- the file outside the rule was not refused" >&2; status=1; }
grep -q "^requested-dump result=done thread=" "$outcomes" 2>/dev/null ||
  { echo "-- the renderer's dump request was not served" >&2; status=1; }
grep -qx 'crashing' "$outcomes" 2>/dev/null || { echo "-- the renderer did not get to its crash" >&2; status=1; }
renderer_exit="$(sed -n 's/^sandboxed-renderer-exit-code=//p' "$report" 2>/dev/null | tr -d '\r')"
echo "-- the renderer's exit code: $renderer_exit (0xC0000005 is $((0xC0000005)): the access violation)"
[ "$renderer_exit" = "$((0xC0000005))" ] || status=1

echo "-- what the browser found in the handler's database:"
tr -d '\r' <"$work/browser.txt" 2>/dev/null >"$work/browser.out" || : >"$work/browser.out"
sed -e 's/^/   /' "$work/browser.out"
echo "   (two reports: the requested dump, exception code 0x4b530001, and the crash,"
echo "    0xc0000005, both seen from the renderer's main thread)"
requested_uuid="$(sed -n 's/^requested_dump_uuid=//p' "$work/browser.out")"
asking_thread="$(sed -n 's/^requested-dump result=done thread=//p' "$outcomes" 2>/dev/null | tr -d '\r')"
[ -n "$asking_thread" ] &&
  [ "$(sed -n 's/^requested_dump_exception_thread=//p' "$work/browser.out")" = "$asking_thread" ] &&
  [ "$(sed -n 's/^report_exception_thread=//p' "$work/browser.out")" = "$asking_thread" ] ||
  { echo "-- the reports are not of the renderer's main thread ($asking_thread)" >&2; status=1; }
echo "-- the requested dump's report (faultbay_database_tool):"
if [ -n "$requested_uuid" ] &&
   wine "$tool" "--database=$database" show "$requested_uuid" >"$work/show_requested.txt" 2>&1; then
  tr -d '\r' <"$work/show_requested.txt" | sed -e 's/^/   /'
else
  echo "-- no report of the requested dump" >&2
  status=1
fi
echo "-- the crash report (faultbay_database_tool):"
uuid="$(sed -n 's/^report_uuid=//p' "$work/browser.out")"
if [ -n "$uuid" ] && wine "$tool" "--database=$database" show "$uuid" >"$work/show.txt" 2>&1; then
  tr -d '\r' <"$work/show.txt" | sed -e 's/^/   /'
else
  echo "-- no crash report of the renderer" >&2
  status=1
fi
dump_windows="$(sed -n 's/^report_dump=//p' "$work/browser.out")"
dump="$(winepath -u "$dump_windows" 2>/dev/null || true)"
if [ -n "$dump_windows" ] && [ -f "$dump" ]; then
  echo "-- the crashing thread of the dump as lldb reads it:"
  export PYTHONPATH=/usr/lib/llvm-14/lib/python3.11/dist-packages
  lldb -b -c "$dump" \
    -O "settings append target.exec-search-paths $demo" \
    -O "settings append target.exec-search-paths $demo/$version" \
    -O "settings append target.exec-search-paths $WINEPREFIX/drive_c/windows/system32" \
    -o "bt" >"$work/lldb.txt" 2>&1 || true
  # lldb 14 complains about range lists of some DWARF entries; the frames are right.
  grep -v -e '^(lldb) *$' -e 'DW_AT_ranges' "$work/lldb.txt" | sed -e 's/^/   /'
  grep -q "CrashNow" "$work/lldb.txt" || { echo "-- lldb does not show the crashing frame" >&2; status=1; }
else
  echo "-- no dump file" >&2
  status=1
fi
echo "-- kestrel.exe (browser) exit code: $rc"
[ "$rc" = 0 ] || status=1
[ -n "$pid" ] || status=1
grep -qx 'started sandboxed=1' "$outcomes" 2>/dev/null || { echo "-- the renderer is no sandbox target" >&2; status=1; }
exit "$status"
