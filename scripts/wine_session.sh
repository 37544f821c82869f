#!/usr/bin/env bash
# Runs a command with the build tree's private Wine prefix: boots it once (crash
# debugger off), keeps its server up for the run under a virtual X display, and stops
# that server (only this prefix's) at the end. The command's exit status is returned.
#
#   scripts/wine_session.sh BUILD_DIR COMMAND [ARGS...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "$1")"; shift
export WINEPREFIX="$build/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ -z "${KESTREL_IN_XVFB:-}" ]; then
  export KESTREL_IN_XVFB=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$build" "$@"
fi
mkdir -p "$WINEPREFIX"
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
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
prefix_runs() {  # whether a process of this prefix has a command line matching $1
  local pid
  for pid in $(pgrep -f "$1" || true); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then
      return 0
    fi
  done
  return 1
}
for _ in $(seq 1 100); do
  prefix_runs 'notepad.exe' && prefix_runs 'explorer.exe /desktop' && break
  sleep 0.1
done
set +e
"$@"
rc=$?
set -e
exit $rc
