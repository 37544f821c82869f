#!/usr/bin/env bash
# Checks the lock annotations (ABSL_GUARDED_BY and friends) of every project source:
# clang parses each C++ file of the build's compile commands for the MinGW target with
# -Wthread-safety -Werror, syntax only, with MinGW g++'s C++ headers and the Windows
# headers as system headers. Dependencies and googletest are not checked.
#
#   scripts/thread_safety_check.sh BUILD_DIR
#
# BUILD_DIR must hold compile_commands.json (the project's CMakeLists.txt exports it).
# Prints each failing file with clang's messages; exits 1 if any failed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build="$(realpath "$1")"
commands="$build/compile_commands.json"
[ -f "$commands" ] || { echo "no $commands: configure the build first" >&2; exit 2; }
clang="${CLANG:-clang++-14}"
command -v "$clang" >/dev/null || { echo "$clang not found (scripts/setup.sh installs clang-14)" >&2; exit 2; }
gcc_cxx=/usr/lib/gcc/x86_64-w64-mingw32/12-posix/include/c++
windows=/usr/x86_64-w64-mingw32/include
for d in "$gcc_cxx" "$gcc_cxx/x86_64-w64-mingw32" "$gcc_cxx/backward" "$windows"; do
  [ -d "$d" ] || { echo "missing $d (MinGW g++ 12 posix headers)" >&2; exit 2; }
done

jobs_dir="$(mktemp -d)"
trap 'rm -rf "$jobs_dir"' EXIT

# One line per source: the file, then clang's arguments, NUL-separated, in a file of
# its own; xargs runs them in parallel.
python3 - "$commands" "$root" "$build" "$jobs_dir" <<'PY'
import json, os, shlex, sys
commands, root, build, out = sys.argv[1:5]
root = os.path.realpath(root) + os.sep
build = os.path.realpath(build) + os.sep
seen = set()
n = 0
for entry in json.load(open(commands)):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    if not path.startswith(root) or path.startswith(build) or not path.endswith(".cc"):
        continue
    if path in seen:
        continue
    seen.add(path)
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    keep = []
    i = 1
    while i < len(args):
        a = args[i]
        if a in ("-I", "-isystem", "-D", "-include"):
            keep += [a, args[i + 1]]
            i += 2
            continue
        if a.startswith(("-I", "-D", "-isystem", "-std=")):
            keep.append(a)
        i += 1
    n += 1
    with open(os.path.join(out, "%05d.args" % n), "w") as f:
        f.write("\0".join(keep + [path]))
PY

start=$(date +%s)
export clang gcc_cxx windows jobs_dir
check_one() {
  local args_file="$1"
  local -a args
  mapfile -d '' args < "$args_file"
  local log="${args_file%.args}.log"
  if ! "$clang" --target=x86_64-w64-mingw32 -std=c++20 -fsyntax-only \
      -Wthread-safety -Werror \
      -nostdinc++ -nostdlibinc \
      -isystem "$gcc_cxx" -isystem "$gcc_cxx/x86_64-w64-mingw32" -isystem "$gcc_cxx/backward" \
      -isystem "$windows" "${args[@]}" > "$log" 2>&1; then
    echo "FAILED: ${args[-1]}" >> "$log"
    touch "${args_file%.args}.failed"
  fi
}
export -f check_one
find "$jobs_dir" -name '*.args' -print0 | xargs -0 -n 1 -P "$(nproc)" bash -c 'check_one "$0"'
failed=0
for f in "$jobs_dir"/*.failed; do
  [ -e "$f" ] || continue
  failed=$((failed + 1))
  cat "${f%.failed}.log"
done
total=$(find "$jobs_dir" -name '*.args' | wc -l)
echo "thread-safety check: $((total - failed)) of $total sources passed in $(( $(date +%s) - start )) s"
[ "$failed" -eq 0 ]
