#!/usr/bin/env python3
"""The start of a test case through the session's case runner against `wine x.exe`.

    scripts/wine_session.sh BUILD python3 bench/case_start_bench.py BUILD [--runs N]

Both are timed as whole host processes, from the fork to the exit status, for a
program that ends at once (BUILD/test/case_runner/case_probe.exe exit 0): `wine` on
the program (the baseline: how ctest started every case before) and
test/case_runner/case_client.py on it (as ctest starts it: the interpreter itself,
with -S). The two series are interleaved, one start of
each in turn, so that the shared machine's load meets both alike. Prints the median,
the 10th and the 90th percentile of each and one RESULT line (bench/bench_result.h)
with the ratio of the medians.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def timed(command):
    start = time.perf_counter()
    rc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL).returncode
    elapsed = time.perf_counter() - start
    if rc != 0:
        sys.exit("%s ended with %d" % (command, rc))
    return elapsed * 1000


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=200)
    args = parser.parse_args()
    probe = os.path.join(os.path.realpath(args.build), "test", "case_runner", "case_probe.exe")
    client = os.path.join(ROOT, "test", "case_runner", "case_client.py")
    if not os.environ.get("KESTREL_CASE_RUNNER"):
        sys.exit("no case runner: run inside scripts/wine_session.sh")
    series = {
        "wine": ["wine", probe, "exit", "0"],
        "case_client": [sys.executable, "-S", client, probe, "exit", "0"],
    }
    times = {name: [] for name in series}
    for name, command in series.items():  # one warm-up start each
        timed(command)
    for _ in range(args.runs):
        for name, command in series.items():
            times[name].append(timed(command))
    for name in series:
        values = times[name]
        print("%-12s runs=%d median=%.1f ms p10=%.1f ms p90=%.1f ms" % (
            name, len(values), statistics.median(values), percentile(values, 0.1),
            percentile(values, 0.9)))
    base = statistics.median(times["wine"])
    value = statistics.median(times["case_client"])
    print("RESULT benchmark=case_start figure=start_through_case_runner value=%.1f unit=ms "
          "baseline=wine_x.exe baseline_value=%.1f ratio=%.2f target=-" % (value, base, value / base))


if __name__ == "__main__":
    main()
