#!/usr/bin/env bash
# Builds the optimised tree and runs every benchmark under bench/ under Wine, then
# prints one table of their figures: each against the baseline the program measured
# in the same run, the ratio, and the target.
#
#   scripts/bench.sh [--build-dir DIR] [--jobs N]     (defaults out/release, 4)
#
# Every program prints its human report (kept in DIR/bench-results/NAME.txt and shown
# here) and one "RESULT benchmark=... figure=... value=... unit=... baseline=...
# baseline_value=... ratio=... target=..." line per figure (bench/bench_result.h); the
# table is made from those lines. The benchmarks that upload run beside a local
# collection server (standins/with_collection_server.py).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/out/release"
jobs=4
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$(realpath -m "$2")"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

results="$build/bench-results"

# The run itself, inside the build tree's Wine session (see the end of this script).
if [ "${KESTREL_BENCH_INSIDE:-}" = 1 ]; then
  bin="$build/bench"
  server=(python3 "$root/standins/with_collection_server.py" --)
  failed=0
  run_bench() {
    local name="$1"; shift
    echo "== $name: $*"
    echo "$name" >>"$results/order.txt"
    local start rc
    start=$(date +%s)
    set +e
    # Wine programs write to files, never into a pipe (a Wine helper may keep it open).
    "$@" >"$results/$name.txt" 2>"$results/$name.err"
    rc=$?
    set -e
    grep -v '^RESULT ' "$results/$name.txt" || true
    if [ -s "$results/$name.err" ]; then tail -n 20 "$results/$name.err" | sed 's/^/  stderr: /'; fi
    echo "   ($name: exit $rc, $(( $(date +%s) - start )) s)"
    [ "$rc" = 0 ] || failed=1
  }
  # Run counts keep the whole run to some minutes on a shared machine while giving
  # steady medians: the launcher interleaves its three series, the histogram and the
  # upload take the median of their rounds' ratios. The minidump benchmark runs once in
  # its small configuration: dbghelp's MiniDumpWriteDump takes one to two minutes per
  # dump under Wine (it writes all committed memory), and its ratio lies far enough
  # from the target for a single run to decide it.
  run_bench launcher_child wine "$bin/launcher_bench.exe" 40 --type=renderer
  run_bench launcher_browser wine "$bin/launcher_bench.exe" 40
  run_bench histogram wine "$bin/histogram_bench.exe"
  run_bench database wine "$bin/database_bench.exe" --reps=51
  run_bench upload "${server[@]}" wine "$bin/upload_bench.exe" --size-mib=200 --runs=5
  run_bench minidump wine "$bin/minidump_bench.exe" --heap-mib=64 --small-heap-mib=16 --runs=1
  run_bench capture_vs_copy wine "$bin/minidump_bench.exe" --compare=copy --runs=5
  run_bench indirect_memory wine "$bin/minidump_bench.exe" --compare=indirect --runs=3
  run_bench handler "${server[@]}" wine "$bin/handler_bench.exe" --runs=5
  run_bench upload_end_to_end "${server[@]}" wine "$bin/handler_bench.exe" --upload-mib=100,400 --runs=3
  run_bench fallback wine "$bin/fallback_bench.exe" --runs=5
  run_bench policy wine "$bin/policy_bench.exe"
  run_bench ipc_ping wine "$bin/ipc_ping_bench.exe" --series=15 --rounds=2000
  run_bench brokered_open wine "$bin/brokered_open_bench.exe" --series=9 --rounds=500
  exit $failed
fi

"$root/scripts/setup.sh"
deps="$("$root/scripts/deps.sh" | tail -n 1)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DKESTREL_DEPS_PREFIX="$deps" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs" --target launcher_bench histogram_bench database_bench \
  upload_bench minidump_bench handler_bench fallback_bench policy_bench ipc_ping_bench \
  brokered_open_bench
rm -rf "$results"
mkdir -p "$results"
total_start=$(date +%s)
set +e
KESTREL_BENCH_INSIDE=1 "$root/scripts/wine_session.sh" "$build" "$0" --build-dir "$build"
rc=$?
set -e

echo
echo "Benchmarks ($(( $(date +%s) - total_start )) s); ratio = figure / baseline, both measured in the same run"
# In the order the benchmarks ran.
while read -r name; do
  grep '^RESULT ' "$results/$name.txt" || true
done <"$results/order.txt" >"$results/results.txt"
python3 - "$results/results.txt" <<'PY'
import sys
rows = []
for line in open(sys.argv[1]):
    fields = dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)
    unit = fields.get("unit", "")
    rows.append((fields.get("benchmark", "?"), fields.get("figure", "?"),
                 "%s %s" % (fields.get("value", "?"), unit),
                 "%s %s %s" % (fields.get("baseline", "?"), fields.get("baseline_value", "?"), unit),
                 fields.get("ratio", "?"), fields.get("target", "-")))
header = ("benchmark", "figure", "value", "baseline", "ratio", "target")
widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
for r in [header, tuple("-" * w for w in widths)] + rows:
    print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
PY
if [ "$rc" != 0 ]; then
  echo "a benchmark failed (see $results)" >&2
fi
exit $rc
