#!/usr/bin/env bash
# Demo step "crash": the road of one crash, on this machine only.
#
#   scripts/demo_crash.sh BUILD_DIR      (inside scripts/wine_session.sh, as demo.sh runs it)
#
# 1. starts the local collection server (standins/collection_server.py);
# 2. starts kestrel.exe as the browser with the demo main module (bin/demo/): it
#    launches kestrel.exe as its crash handler through the crash client, turns upload
#    consent on with faultbay_database_tool, starts a renderer from the same
#    executable that registers with the handler over the pipe named in
#    QUASAR_FAULTBAY_PIPE_NAME and crashes with an access violation, and waits until
#    the report has been uploaded;
# 3. prints the crashed renderer's exit code, the report's UUID and state, the
#    server's report id, the annotations the server received, the dump's threads and
#    crashing frame as lldb shows them, the crash signature and the tool's stack of the
#    crashing thread frame by frame beside lldb's backtrace, and the handler's
#    histograms.
# Exits 0 only when every step happened.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:?usage: demo_crash.sh BUILD_DIR}")"
demo="$build/bin/demo"
tool="$build/tools/faultbay_database_tool.exe"
metrics_tool="$build/tools/metrics_dump.exe"
version="$(ls "$demo" | grep -E '^[0-9]+(\.[0-9]+){3}$' | head -n 1 || true)"
for need in "$demo/kestrel.exe" "$demo/quasar_elf.dll" "$demo/$version/quasar.dll" "$tool" \
    "$metrics_tool"; do
  [ -f "$need" ] || { echo "demo_crash: missing $need (build first)" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/kestrel-demo-crash.XXXXXX")"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

win() { winepath -w "$1" 2>/dev/null; }
fail() { echo "demo_crash: FAILED: $*" >&2; exit 1; }
step() { printf '\n--- %s\n' "$*"; }

# 1. The collection server, on a free loopback port.
python3 "$root/standins/collection_server.py" --port 0 --store "$work/server" \
  --port-file "$work/port" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || fail "the collection server did not start"
port="$(tr -d '[:space:]' <"$work/port")"
url="http://127.0.0.1:$port/upload"
step "collection server listening on http://127.0.0.1:$port"

# 2. The browser, its handler (which creates the database; the browser then turns
#    upload consent on with the database tool) and its renderer.
mkdir -p "$work/metrics"
database="$(win "$work/db")"
metrics_dir="$(win "$work/metrics")"
step "starting kestrel.exe (browser) -> crash handler -> consent on -> renderer that crashes"
set +e
KESTREL_DEMO_FLOW=crash \
KESTREL_DEMO_DATABASE="$database" \
KESTREL_DEMO_DATABASE_TOOL="$(win "$tool")" \
KESTREL_DEMO_METRICS_DIR="$metrics_dir" \
KESTREL_DEMO_URL="$url" \
KESTREL_DEMO_OUTPUT="$(win "$work/browser.txt")" \
KESTREL_STANDIN_CHANNEL=beta \
  wine "$demo/kestrel.exe"
browser_rc=$?
set -e
[ -f "$work/browser.txt" ] || fail "the browser wrote no result (exit status $browser_rc)"
tr -d '\r' <"$work/browser.txt" >"$work/browser.out"
value() { sed -n "s/^$1=//p" "$work/browser.out" | head -n 1; }
if [ -n "$(value error)" ]; then fail "browser: $(value error)"; fi
[ "$browser_rc" = 0 ] || fail "the browser exited with status $browser_rc"

renderer_exit="$(value renderer_exit_code)"
uuid="$(value report_uuid)"
server_id="$(value report_server_id)"
dump_windows="$(value report_dump)"
echo "handler pipe $(value handler_pipe); consent tool exit code $(value consent_tool_exit_code)"
echo "renderer pid $(value renderer_pid)"
echo "renderer exit code: $renderer_exit"
[ "$renderer_exit" = "0xc0000005" ] || fail "the renderer did not end with the access violation"

# 3. What the database, the server, the dump and the metrics say.
step "report in the database"
wine "$tool" "--database=$database" list 2>&1 | tr -d '\r'
wine "$tool" "--database=$database" show "$uuid" >"$work/show.txt" 2>&1 ||
  fail "faultbay_database_tool show $uuid"
tr -d '\r' <"$work/show.txt"
[ "$(value report_uploaded)" = 1 ] || fail "the report was not uploaded"
[ -n "$server_id" ] || fail "no server report id"

step "collection server: report $server_id"
python3 - "$port" "$server_id" <<'EOF' || fail "the server does not know report $server_id"
import json, sys, urllib.request
port, report_id = sys.argv[1], sys.argv[2]
with urllib.request.urlopen("http://127.0.0.1:%s/reports/%s" % (port, report_id), timeout=10) as r:
    record = json.load(r)
print("request ok: %s, gzip: %s, chunked: %s" % (
    record.get("ok"), record.get("content_encoding"), record.get("chunked")))
print("annotations received:")
fields = record.get("fields", {})
for key in sorted(fields):
    print("  %-24s %s" % (key, fields[key]))
files = record.get("files", {})
for name in sorted(files):
    info = files[name]
    size = info.get("size") if isinstance(info, dict) else info
    print("  file %-19s %s bytes" % (name, size))
missing = [k for k in ("prod", "ver", "channel") if k not in fields]
if missing or "upload_file_minidump" not in files:
    sys.exit("missing: %s" % (missing or ["upload_file_minidump"]))
EOF

step "the dump as lldb reads it"
dump="$(winepath -u "$dump_windows" 2>/dev/null)"
[ -f "$dump" ] || fail "dump file $dump_windows not found"
export PYTHONPATH=/usr/lib/llvm-14/lib/python3.11/dist-packages
lldb -b -c "$dump" \
  -O "settings append target.exec-search-paths $demo" \
  -O "settings append target.exec-search-paths $demo/$version" \
  -O "settings append target.exec-search-paths $WINEPREFIX/drive_c/windows/system32" \
  -o "image list" -o "thread list" -o "bt" >"$work/lldb.txt" 2>&1 || true
# lldb 14 complains about range lists of some DWARF entries; the frames are right. The
# module list is for the comparison below.
grep -v -e '^(lldb) *$' -e 'DW_AT_ranges' -e '^\[ *[0-9]*\] ' "$work/lldb.txt"
grep -q "DemoRendererCrashHere" "$work/lldb.txt" || fail "lldb does not show the crashing frame"

step "the crash as faultbay_database_tool unwinds it, beside lldb's backtrace"
sed -n 's/^Signature  */signature: /p' "$work/show.txt" | tr -d '\r'
tr -d '\r' <"$work/show.txt" >"$work/show.out"
python3 "$root/faultbay/triage/triage_lldb_check.py" compare "$work/show.out" "$work/lldb.txt" \
  --min 3 || fail "the tool's stack and lldb's backtrace disagree"

step "handler histograms (metrics file)"
pma="$work/metrics/FaultbayMetrics-active.pma"
[ -f "$pma" ] || pma="$(ls "$work"/metrics/*.pma 2>/dev/null | head -n 1 || true)"
[ -n "$pma" ] && [ -f "$pma" ] || fail "no metrics file in $work/metrics"
# The handler ends once the browser has gone: its watcher records the browser's exit
# code and its last milestone (ExitedNormally, 1) follows.
ended=0
for _ in $(seq 1 100); do
  wine "$metrics_tool" "$(win "$pma")" --filter=HandlerLifetimeMilestone 2>/dev/null |
    tr -d '\r' | grep -q '^  1  ' && { ended=1; break; }
  sleep 0.2
done
[ "$ended" = 1 ] || fail "the handler did not record its exit"
wine "$metrics_tool" "$(win "$pma")" >"$work/metrics.txt" 2>&1 || fail "metrics_dump"
tr -d '\r' <"$work/metrics.txt"
grep -q "Faultbay.HandlerLifetimeMilestone" "$work/metrics.txt" || fail "no lifetime milestone"
grep -q "Faultbay.ExceptionCaptureResult" "$work/metrics.txt" || fail "no capture result"
grep -q "Stability.BrowserExitCodes" "$work/metrics.txt" || fail "no browser exit code"

step "crash demo: every step happened"
