#!/usr/bin/env bash
# Launcher demonstration: kestrel.exe starts in the browser role from the build's bin/
# install, takes the stand-in sibling library's install details, loads the stand-in
# main module from bin/156.0.0.22/ and calls its entry; the module prints what the
# executable handed it and returns its exit code, which kestrel.exe returns.
#
#   scripts/demo_launcher.sh BUILD_DIR
#
# Expects the Wine prefix and server of BUILD_DIR to be up (as scripts/test.sh or
# scripts/wine_session.sh set them up).
set -euo pipefail
build="$(realpath -m "${1:?usage: demo_launcher.sh BUILD_DIR}")"
bin="$build/bin"
exe="$bin/kestrel.exe"
[ -f "$exe" ] || { echo "no $exe: build first" >&2; exit 1; }
: "${WINEPREFIX:=$build/wineprefix}"
export WINEPREFIX WINEDEBUG="${WINEDEBUG:--all}"

work="$build/demo_launcher"
rm -rf "$work"
mkdir -p "$work"
report="$work/report.txt"
win_report="$(winepath -w "$report" 2>/dev/null)"
demo_exit_code=3

echo "== kestrel.exe --profile-directory=Default https://example.org/  (browser role, stable channel)"
# The log beside the executable is shared with the tests: show only what this run adds.
log_start=0
[ -f "$bin/debug.log" ] && log_start=$(stat -c %s "$bin/debug.log")
set +e
KESTREL_STANDIN_REPORT="$win_report" \
KESTREL_STANDIN_EXIT_CODE="$demo_exit_code" \
KESTREL_STANDIN_CHANNEL= \
KESTREL_STANDIN_INSTALL_SUFFIX=" Demo" \
  wine "$exe" --profile-directory=Default https://example.org/
rc=$?
set -e
echo "-- what the main module was handed:"
if [ -f "$report" ]; then
  sed -e 's/^/   /' "$report"
else
  echo "   (no report: the main module did not run)"
fi
echo "   (times are microseconds of kestrel.exe's monotonic clock: the entry time, then the"
echo "    synchronous pre-read of the module file; the browser gets the broker services and"
echo "    no target services)"
echo "-- kestrel.exe exit code: $rc (the main module returned $demo_exit_code)"
if [ -f "$bin/debug.log" ]; then
  echo "-- what this run added to debug.log beside kestrel.exe:"
  added=$(tail -c +$((log_start + 1)) "$bin/debug.log")
  if [ -n "$added" ]; then printf '%s\n' "$added" | sed -e 's/^/   /'; else echo "   (nothing)"; fi
fi
[ "$rc" = "$demo_exit_code" ]
