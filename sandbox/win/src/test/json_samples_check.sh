#!/usr/bin/env bash
# An independent reader of the diagnostics JSON writer: the test executable writes
# every escaping case as a JSON document, and Python's json module parses them.
#
#   json_samples_check.sh TEST_EXE CHECK_PY WORK_DIR
#
# Runs under the build's Wine session (WINEPREFIX set, server up), as ctest does.
set -uo pipefail
exe="$1"
check="$2"
work="$3"
fail() { echo "FAIL: $*" >&2; exit 1; }
# Windows programs start through the session's case runner (test/case_runner/).
case_client="${KESTREL_CASE_CLIENT:-}"
[ -n "$case_client" ] || fail "KESTREL_CASE_CLIENT is not set: run inside scripts/wine_session.sh"

command -v python3 >/dev/null || fail "python3 is not installed"
rm -rf "$work" && mkdir -p "$work" || fail "cannot create $work"
work_windows="$("$case_client" --windows-path "$work")" || fail "no Windows path for it"

"$case_client" "$exe" --kestrel-test-child=WriteJsonSamples "$work_windows" >"$work/wine.log" 2>&1 \
  || { cat "$work/wine.log" >&2; fail "the test executable did not write the samples"; }
python3 "$check" "$work"
