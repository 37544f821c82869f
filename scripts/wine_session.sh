#!/usr/bin/env bash
# Runs a command with the build tree's private Wine prefix: boots it once (crash
# debugger off), keeps its server up for the run under a virtual X display, starts the
# session's case runner, and at the end stops that server and ends every process left
# in the build tree's prefixes. The command's exit status is returned.
#
#   scripts/wine_session.sh [--prefix PREFIX] BUILD_DIR COMMAND [ARGS...]
#
# --prefix runs the session in another prefix (default BUILD_DIR/wineprefix).
#
# The case runner (BUILD_DIR/test/case_runner/case_runner.exe, when it is built) is the
# one Windows program that starts every test case: ctest calls
# test/case_runner/case_client.py for each executable, which asks the runner to start it
# (see that file). The command finds the runner in KESTREL_CASE_RUNNER,
# KESTREL_CASE_RUNNER_TOKEN and KESTREL_CASE_RUNNER_SESSION, and the client in
# KESTREL_CASE_CLIENT.
#
# At the end, Wine processes of the session's prefix (and, for the build tree's own
# prefix, of the other prefixes BUILD_DIR/wineprefix-* that checks make) that are
# still there after the server has gone are ended, each named on standard error; with
# KESTREL_SESSION_ENDED_LOG set, those lines are appended to that file as well.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
prefix=""
if [ "${1:-}" = "--prefix" ]; then
  prefix="$(realpath -m "$2")"; shift 2
fi
build="$(realpath -m "$1")"; shift
export WINEPREFIX="${prefix:-$build/wineprefix}"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ -z "${KESTREL_IN_XVFB:-}" ]; then
  export KESTREL_IN_XVFB=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" --prefix "$WINEPREFIX" "$build" "$@"
fi
prefixes=("$WINEPREFIX")
if [ "$WINEPREFIX" = "$build/wineprefix" ]; then
  for other in "$build"/wineprefix-*; do
    [ -d "$other" ] && prefixes+=("$other")
  done
fi
end_left_processes() {  # $1: when (for the message)
  local record=()
  [ -n "${KESTREL_SESSION_ENDED_LOG:-}" ] && record=(--record "$KESTREL_SESSION_ENDED_LOG")
  python3 "$root/scripts/wine_prefix_processes.py" end "${record[@]}" \
    --what "wine_session ($1)" "${prefixes[@]}" || true
}
end_session() {
  wineserver -k 2>/dev/null || true
  # The server ends its processes and then itself; a crashed one left them alone.
  for _ in $(seq 1 50); do
    python3 "$root/scripts/wine_prefix_processes.py" server "$WINEPREFIX" >/dev/null || break
    sleep 0.1
  done
  end_left_processes "left at the session's end"
}
mkdir -p "$WINEPREFIX"
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
end_left_processes "left by an earlier session"
wineserver -p
trap end_session EXIT
# The first program after the server starts must be wineboot: it brings up the
# prefix's services before a burst of parallel tests starts processes.
wineboot -i >/dev/null 2>&1
if [ ! -f "$WINEPREFIX/.kestrel-ready" ]; then
  # No debugger on unhandled exceptions: a crash ends the process at once.
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /t REG_SZ /d none /f >/dev/null 2>&1
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Auto /t REG_SZ /d 1 /f >/dev/null 2>&1
  touch "$WINEPREFIX/.kestrel-ready"
fi
if [ ! -f "$WINEPREFIX/.kestrel-win10" ]; then
  # The prefix reports Windows 10 (10.0.18362) to programs whose compatibility manifest
  # lists it, as kestrel.exe's does; the default would be Windows 7. Prefixes made
  # before this setting get it on their next session.
  wine reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f >/dev/null 2>&1
  touch "$WINEPREFIX/.kestrel-win10"
fi
wine cmd /c exit 0 >/dev/null 2>&1 || true
# Wine's desktop process (explorer.exe /desktop) starts with the first window of a
# session and ends a moment after the last window has gone. Started by a test, it keeps
# that test's standard output open (ctest then waits for the test to its time-out), and
# started inside a test's job it dies with the job. One window kept open for the whole
# session keeps one desktop process up, started here with no pipe of anybody's.
wine notepad.exe </dev/null >/dev/null 2>&1 &
disown
prefix_runs() {  # whether a Wine process of this prefix has a command line matching $1
  python3 "$root/scripts/wine_prefix_processes.py" list "$WINEPREFIX" | grep -q -- "$1"
}
for _ in $(seq 1 100); do
  prefix_runs 'notepad.exe' && prefix_runs 'explorer.exe /desktop' && break
  sleep 0.1
done
runner="$build/test/case_runner/case_runner.exe"
if [ -f "$runner" ]; then
  session="$WINEPREFIX/kestrel-case-runner"
  rm -rf "$session"
  mkdir -p "$session"
  python3 "$root/scripts/wine_prefix_processes.py" server "$WINEPREFIX" >"$session/wineserver.pid"
  KESTREL_CASE_RUNNER_TOKEN="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
  export KESTREL_CASE_RUNNER_TOKEN
  export KESTREL_CASE_RUNNER_SESSION="$session"
  export KESTREL_CASE_CLIENT="$root/test/case_runner/case_client.py"
  env -0 >"$session/session.env"
  # Made here: the background job opens its files only when it gets to run.
  : >"$session/runner.out"
  wine "$runner" </dev/null >"$session/runner.out" 2>"$session/runner.log" &
  disown
  port=""
  for _ in $(seq 1 300); do
    port="$(sed -n 's/^case-runner-port=\([0-9]*\)\r\{0,1\}$/\1/p' "$session/runner.out" || true)"
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "wine_session: the case runner did not start; its log:" >&2
    cat "$session/runner.log" >&2
    exit 1
  fi
  export KESTREL_CASE_RUNNER="127.0.0.1:$port"
fi
set +e
"$@"
rc=$?
set -e
exit $rc
