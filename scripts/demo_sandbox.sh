#!/usr/bin/env bash
# Sandbox demonstration: kestrel.exe starts in the browser role from the build's bin/
# install; its stand-in main module, in its sandbox mode, starts
# `kestrel.exe --type=renderer` through the broker services the executable handed it,
# as a sandboxed renderer (lockdown token, lockdown job, filtered environment), tells
# its process id and resumes it. While the renderer stays alive,
# this script reads it from outside with tools/process_inspect.exe (its token's groups
# and privileges, its job); then it shows what the renderer wrote about itself and how
# both processes ended.
#
#   scripts/demo_sandbox.sh BUILD_DIR
#
# Expects the Wine prefix and server of BUILD_DIR to be up (as scripts/test.sh or
# scripts/wine_session.sh set them up).
set -euo pipefail
build="$(realpath -m "${1:?usage: demo_sandbox.sh BUILD_DIR}")"
bin="$build/bin"
exe="$bin/kestrel.exe"
inspect="$build/tools/process_inspect.exe"
for f in "$exe" "$inspect"; do
  [ -f "$f" ] || { echo "no $f: build first" >&2; exit 1; }
done
: "${WINEPREFIX:=$build/wineprefix}"
export WINEPREFIX WINEDEBUG="${WINEDEBUG:--all}"

work="$build/demo_sandbox"
rm -rf "$work"
folder="$work/renderer files"
mkdir -p "$folder"
report="$work/report.txt"
outcomes="$folder/outcomes.txt"
stay_alive_ms=3000
browser_exit_code=0

# No KESTREL_STANDIN_SANDBOX_FOLDER: a policy with a file rule needs the file subsystem's
# interceptions in the target, which are not built yet (the spawn fails with 30).

# Polls (every 20 ms, at most 60 s) until FILE has a line matching REGEX.
wait_for_line() {
  local file="$1" regex="$2" i
  for i in $(seq 1 3000); do
    if [ -f "$file" ] && grep -q -e "$regex" "$file"; then return 0; fi
    sleep 0.02
  done
  return 1
}

echo "== kestrel.exe  (browser role, KESTREL_STANDIN_SANDBOX_RENDERER=1)"
KESTREL_STANDIN_REPORT="$(winepath -w "$report" 2>/dev/null)" \
KESTREL_STANDIN_EXIT_CODE="$browser_exit_code" \
KESTREL_STANDIN_CHANNEL= \
KESTREL_STANDIN_SANDBOX_RENDERER=1 \
KESTREL_STANDIN_OUTCOMES="$(winepath -w "$outcomes" 2>/dev/null)" \
KESTREL_STANDIN_STAY_ALIVE_MS="$stay_alive_ms" \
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
  if wait_for_line "$outcomes" '^started '; then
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
    echo "-- the renderer wrote no outcome within 60 s" >&2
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
echo "    case-sensitive filter (it keeps \"Path\") drops)"
echo "-- kestrel.exe (browser) exit code: $rc (the main module returns $browser_exit_code)"
[ "$rc" = "$browser_exit_code" ] || status=1
[ -n "$pid" ] || status=1
grep -qx 'started sandboxed=1' "$outcomes" 2>/dev/null || { echo "-- the renderer is no sandbox target" >&2; status=1; }
exit "$status"
