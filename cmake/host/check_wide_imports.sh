#!/usr/bin/env bash
# Fails when a host program imports a wide-character function of the C library: those
# work on 32-bit units, and this build's wchar_t is 16 bits (cmake/host/CMakeLists.txt).
# A new one needs a 16-bit definition in cmake/host/short_wchar_posix.c.
#   check_wide_imports.sh PROGRAM...
set -euo pipefail
found=0
for program in "$@"; do
  imports="$(nm -u "$program")"
  bad="$(printf '%s\n' "$imports" | awk '{print $NF}' |
         grep -E '^(wcs|wmem|[v]?swprintf|[v]?wprintf|[v]?fwprintf|swscanf|wcto|mbs|mbrto|wcrto|btowc|wctob|fgetw|fputw|getw|putw)' || true)"
  if [ -n "$bad" ]; then
    echo "$program imports 32-bit wide functions of the C library:" >&2
    printf '  %s\n' $bad >&2
    found=1
  fi
done
exit $found
