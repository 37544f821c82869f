#!/usr/bin/env bash
# The file interceptors of an official build read nothing of the refusal seam: the
# object compiled without KESTREL_FILE_REFUSAL_SEAM names neither its record nor its
# check, while this build's own object (with the seam) names both.
#
#   refusal_seam_symbols_check.sh NM OFFICIAL_OBJECT SANDBOX_OBJECTS...
set -uo pipefail
nm="$1"
official="$2"
shift 2
fail() { echo "FAIL: $*" >&2; exit 1; }
seam_symbols='g_file_refusal_for_testing|IsFileRefusedForTesting'

[ -f "$official" ] || fail "no object $official"
own=""
for object in "$@"; do
  case "$object" in */filesystem_interceptors_win.cc.obj) own="$object" ;; esac
done
[ -n "$own" ] || fail "no filesystem_interceptors_win.cc.obj among the sandbox's objects"

official_refs="$("$nm" "$official" | grep -E "$seam_symbols" || true)"
own_refs="$("$nm" -u "$own" | grep -E "$seam_symbols" || true)"
echo "official object: ${official_refs:-(no seam symbol)}"
echo "this build's object, undefined seam symbols:"
echo "${own_refs:-(none)}"
[ -z "$official_refs" ] || fail "the official interceptors refer to the seam"
echo "$own_refs" | grep -q g_file_refusal_for_testing || fail "the check sees no reference in this build's object"
echo "$own_refs" | grep -q IsFileRefusedForTesting || fail "the check sees no call in this build's object"
echo "PASS"
