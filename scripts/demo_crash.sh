#!/usr/bin/env bash
# Demo step "crash": the road of one crash, on this machine only.
#
#   scripts/demo_crash.sh BUILD_DIR      (inside scripts/wine_session.sh, as demo.sh runs it)
#
# 1. starts the local collection server (standins/collection_server.py);
# 2. turns upload consent on in a fresh report database (faultbay_database_tool);
# 3. starts kestrel.exe as the browser with the demo main module (bin/demo/): it
#    launches kestrel.exe as its crash handler through the crash client, starts a
#    renderer from the same executable that registers with the handler over the pipe
#    named in QUASAR_FAULTBAY_PIPE_NAME and crashes with an access violation, and
#    waits until the report has been uploaded;
# 4. prints the crashed renderer's exit code, the report's UUID and state, the
#    server's report id, the annotations the server received, the dump's threads and
#    crashing frame as lldb shows them, and the handler's histograms.
# Exits 0 only when every step happened.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:?usage: demo_crash.sh BUILD_DIR}")"
demo="$build/bin/demo"
tool="$build/tools/faultbay_database_tool.exe"
metrics_tool="$(ls "$build"/tools/*metrics*tool*.exe 2>/dev/null | head -n 1 || true)"
version="$(ls "$demo" | grep -E '^[0-9]+(\.[0-9]+){3}$' | head -n 1 || true)"
for need in "$demo/kestrel.exe" "$demo/quasar_elf.dll" "$demo/$version/quasar.dll" "$tool"; do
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

# 2. Upload consent, in a database of our own.
mkdir -p "$work/db" "$work/metrics"
database="$(win "$work/db")"
metrics_dir="$(win "$work/metrics")"
wine "$tool" "--database=$database" consent on >"$work/consent.txt" 2>&1 ||
  { cat "$work/consent.txt" >&2; fail "faultbay_database_tool consent on"; }
step "upload consent: $(tr -d '\r' <"$work/consent.txt" | tail -n 1)"

# 3. The browser, its handler and its renderer.
step "starting kestrel.exe (browser) -> crash handler -> renderer that crashes"
set +e
KESTREL_DEMO_FLOW=crash \
KESTREL_DEMO_DATABASE="$database" \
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
echo "renderer pid $(value renderer_pid), handler pipe $(value handler_pipe)"
echo "renderer exit code: $renderer_exit"
[ "$renderer_exit" = "0xc0000005" ] || fail "the renderer did not end with the access violation"

# 4. What the database, the server, the dump and the metrics say.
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
  -o "thread list" -o "bt" >"$work/lldb.txt" 2>&1 || true
grep -v '^(lldb) *$' "$work/lldb.txt"
grep -q "DemoRendererCrashHere" "$work/lldb.txt" || fail "lldb does not show the crashing frame"

step "handler histograms (metrics file)"
pma="$work/metrics/FaultbayMetrics-active.pma"
[ -f "$pma" ] || pma="$(ls "$work"/metrics/*.pma 2>/dev/null | head -n 1 || true)"
[ -n "$pma" ] && [ -f "$pma" ] || fail "no metrics file in $work/metrics"
[ -n "$metrics_tool" ] || fail "no metrics tool in $build/tools"
# The handler ends once the browser has gone; its last milestone follows shortly.
for _ in $(seq 1 50); do
  wine "$metrics_tool" "$(win "$pma")" >"$work/metrics.txt" 2>&1 || true
  grep -q "HandlerLifetimeMilestone" "$work/metrics.txt" && break
  sleep 0.2
done
tr -d '\r' <"$work/metrics.txt"
grep -q "Faultbay.HandlerLifetimeMilestone" "$work/metrics.txt" || fail "no lifetime milestone"
grep -q "Faultbay.ExceptionCaptureResult" "$work/metrics.txt" || fail "no capture result"

step "crash demo: every step happened"
