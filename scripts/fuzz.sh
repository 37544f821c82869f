#!/usr/bin/env bash
# The host build: the portable core under clang 14 with AddressSanitizer and
# UndefinedBehaviorSanitizer, its unit tests and the libFuzzer targets (cmake/host/,
# fuzz/). No Wine is involved.
#
#   scripts/fuzz.sh [--build-dir DIR] --build         configure and build (out/host)
#   scripts/fuzz.sh [--build-dir DIR] --test          build, then the host tests: the unit
#                                                     tests and every target replaying its
#                                                     corpus and regression inputs
#   scripts/fuzz.sh [--build-dir DIR] --ci [SECONDS]  --test, then every target fuzzing for
#                                                     SECONDS (default 10) each, two at a time
#   scripts/fuzz.sh [--build-dir DIR] --make-corpus   rewrite fuzz/corpus/ from the product
#   scripts/fuzz.sh [--build-dir DIR] TARGET [SECONDS] [libFuzzer flags...]
#                                                     fuzz one target (default 600 s) into a
#                                                     scratch corpus under the build tree;
#                                                     crashes land in DIR/fuzz-TARGET/
#
# On a fresh Debian machine as root it installs the packages it needs first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/out/host"
if [ "${1:-}" = --build-dir ]; then
  build="$(realpath -m "$2")"
  shift 2
fi
mode="${1:---build}"
shift || true

packages=(clang-14 libclang-rt-14-dev cmake ninja-build googletest libabsl-dev
          libprotobuf-dev protobuf-compiler zlib1g-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "missing packages; run as root:" >&2
    echo "  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >&2
fi

# The histogram registry and the other process-wide tables live as long as the
# process by design: leak reports would be about them.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:${UBSAN_OPTIONS:-}"

jobs="$(nproc)"; [ "$jobs" -gt 8 ] && jobs=8
cmake -S "$root/cmake/host" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" -j "$jobs"
[ "$mode" = --build ] && exit 0

targets() { cat "$build/fuzz_targets.txt"; }

# fuzz_one TARGET SECONDS [flags...]: fuzzes into a scratch corpus seeded from the tree's.
fuzz_one() {
  local target="$1" seconds="$2"; shift 2
  local work="$build/fuzz-$target"
  mkdir -p "$work/corpus"
  local dict=()
  [ -f "$root/fuzz/dict/$target.dict" ] && dict=(-dict="$root/fuzz/dict/$target.dict")
  local seeds=("$root/fuzz/corpus/$target")
  [ -d "$root/fuzz/regressions/$target" ] && seeds+=("$root/fuzz/regressions/$target")
  "$build/${target}_fuzzer" "$work/corpus" "${seeds[@]}" "${dict[@]}" \
    -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" "$@"
}

case "$mode" in
  --test|--ci)
    start=$SECONDS
    ctest --test-dir "$build" --output-on-failure -j 4 -L host
    echo "host tests: $((SECONDS - start)) s"
    if [ "$mode" = --ci ]; then
      seconds="${1:-10}"
      start=$SECONDS
      failed=0
      # Two at a time: the budget is two cores.
      running=()
      for target in $(targets); do
        fuzz_one "$target" "$seconds" >"$build/fuzz-$target.log" 2>&1 &
        running+=("$!:$target")
        if [ ${#running[@]} -ge 2 ]; then
          entry="${running[0]}"; running=("${running[@]:1}")
          wait "${entry%%:*}" || { failed=1; echo "fuzzing ${entry#*:} found a fault:"; tail -n 40 "$build/fuzz-${entry#*:}.log"; }
        fi
      done
      for entry in "${running[@]}"; do
        wait "${entry%%:*}" || { failed=1; echo "fuzzing ${entry#*:} found a fault:"; tail -n 40 "$build/fuzz-${entry#*:}.log"; }
      done
      for target in $(targets); do
        printf '%-28s %s\n' "$target" "$(grep -E '^#[0-9]+.*(DONE|cov:)' "$build/fuzz-$target.log" | tail -n 1)"
      done
      echo "fuzzing: $((SECONDS - start)) s"
      exit $failed
    fi
    ;;
  --make-corpus)
    "$build/make_corpus" "$root/fuzz/corpus"
    ;;
  -*)
    echo "unknown option $mode" >&2
    exit 2
    ;;
  *)
    seconds="${1:-600}"
    shift || true
    fuzz_one "$mode" "$seconds" "$@"
    ;;
esac
