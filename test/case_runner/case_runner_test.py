#!/usr/bin/env python3
"""The case runner's own test: real cases (case_probe.exe) started through the client.

    case_runner_test.py --build-dir BUILD --probe PROBE_EXE [unittest names...]

Runs inside the build's Wine session (scripts/wine_session.sh), as ctest does: the
cases go to that session's runner. ServerDeathTest makes a session of its own, in the
prefix BUILD/wineprefix-case-runner-test (booted on first use and kept), and kills that
session's Wine server under a running case.
"""

import argparse
import concurrent.futures
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLIENT = os.path.join(ROOT, "test", "case_runner", "case_client.py")
PREFIX_PROCESSES = os.path.join(ROOT, "scripts", "wine_prefix_processes.py")
ARGS = None


def run_case(*arguments, cwd=None, env=None, timeout=60):
    return subprocess.run([sys.executable, CLIENT, ARGS.probe] + list(arguments),
                          cwd=cwd, env=env, capture_output=True, timeout=timeout)


def pattern(size):
    return bytes(ord("a") + i % 26 for i in range(26)) * (size // 26) + \
        bytes(ord("a") + i % 26 for i in range(size % 26))


def windows_path(path):
    return subprocess.run([sys.executable, CLIENT, "--windows-path", path], check=True,
                          capture_output=True, text=True).stdout.strip()


def read_beat(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def wait_for_beats(test, paths, seconds=30):
    """Waits until every heartbeat file has changed once (its writer runs)."""
    deadline = time.monotonic() + seconds
    first = {p: read_beat(p) for p in paths}
    while time.monotonic() < deadline:
        if all(read_beat(p) not in (None, "", first[p]) for p in paths):
            return
        time.sleep(0.05)
    test.fail("no heartbeat in %s" % paths)


def assert_beats_stopped(test, paths, within=5):
    """Asserts that every heartbeat stops changing within `within` seconds."""
    deadline = time.monotonic() + within
    while True:
        before = {p: read_beat(p) for p in paths}
        time.sleep(0.5)
        after = {p: read_beat(p) for p in paths}
        if before == after:
            return
        if time.monotonic() > deadline:
            test.fail("still beating %s s later: %s" % (within, [p for p in paths if before[p] != after[p]]))


class CaseRunnerTest(unittest.TestCase):
    def setUp(self):
        if not os.environ.get("KESTREL_CASE_RUNNER"):
            self.fail("no case runner: run inside scripts/wine_session.sh")
        self.work = tempfile.mkdtemp(prefix="case_runner_test_", dir=ARGS.work)

    def test_exit_codes(self):
        table = [
            (["exit", "0"], 0, None),
            (["exit", "3"], 3, None),
            (["exit", "255"], 255, None),
            # The low byte alone would read as a pass.
            (["exit", "0x100"], 255, b"exit code 0x00000100 (a code above 255)"),
            (["exit", "0xC0000409"], 255, b"exit code 0xC0000409 (an exception code"),
            (["crash"], 255, b"exit code 0xC0000005 (an exception code: access violation)"),
        ]
        for arguments, code, message in table:
            with self.subTest(arguments=arguments):
                result = run_case(*arguments)
                self.assertEqual(result.returncode, code, result.stderr)
                if message is None:
                    self.assertNotIn(b"case_client:", result.stderr)
                else:
                    self.assertIn(message, result.stderr)

    def test_arguments_directory_and_environment(self):
        env = dict(os.environ)
        env["KESTREL_PROBE_SET"] = "a b=c \"d\""
        env.pop("HOME", None)  # in the session's environment: removed for this case
        awkward = 'say "hi" \\ and\\\\" end\\'
        result = run_case("describe", "KESTREL_PROBE_SET", "HOME", awkward, "",
                          cwd=self.work, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.decode().replace("\r\n", "\n").splitlines()
        self.assertIn("cwd=" + windows_path(self.work), lines)
        self.assertIn("arg[0]=" + windows_path(ARGS.probe), lines)
        self.assertIn("arg[1]=describe", lines)
        self.assertIn("arg[4]=" + awkward, lines)
        self.assertIn("arg[5]=", lines)
        self.assertEqual(sum(1 for l in lines if l.startswith("arg[")), 6, lines)
        self.assertIn('env KESTREL_PROBE_SET=a b=c "d"', lines)
        self.assertIn("env HOME unset", lines)
        self.assertNotIn("KESTREL_CASE_RUNNER_TOKEN", result.stdout.decode())

    def test_output_larger_than_any_pipe_buffer(self):
        out_size, err_size = 24 << 20, 6 << 20
        result = run_case("output", str(out_size), str(err_size), timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr[-500:])
        self.assertEqual(len(result.stdout), out_size)
        self.assertEqual(len(result.stderr), err_size)
        self.assertTrue(result.stdout == pattern(out_size), "standard output differs")
        self.assertTrue(result.stderr == pattern(err_size), "standard error differs")

    def test_many_cases_at_once(self):
        def one(i):
            if i % 3 == 0:
                return i, run_case("output", str(300000 + i), str(1000 + i), timeout=120)
            return i, run_case("exit", str(i), timeout=120)
        with concurrent.futures.ThreadPoolExecutor(max_workers=24) as pool:
            for i, result in pool.map(one, range(48)):
                with self.subTest(case=i):
                    if i % 3 == 0:
                        self.assertEqual(result.returncode, 0, result.stderr[-300:])
                        self.assertEqual(len(result.stdout), 300000 + i)
                        self.assertEqual(len(result.stderr), 1000 + i)
                    else:
                        self.assertEqual(result.returncode, i, result.stderr)

    def test_hung_case_is_ended_with_its_tree_when_the_client_is_killed(self):
        beat = os.path.join(self.work, "beat")
        client = subprocess.Popen([sys.executable, CLIENT, ARGS.probe, "hang", windows_path(beat)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            wait_for_beats(self, [beat + ".main", beat + ".child"])
        finally:
            client.kill()  # what ctest's time-out does
            client.communicate()
        assert_beats_stopped(self, [beat + ".main", beat + ".child"])

    def test_what_a_case_leaves_in_its_job_is_ended_with_it(self):
        beat = os.path.join(self.work, "beat")
        result = run_case("leave", windows_path(beat))
        self.assertEqual(result.returncode, 0, result.stderr)
        assert_beats_stopped(self, [beat + ".child"])

    def test_refuses_a_request_without_the_session_token(self):
        env = dict(os.environ)
        env["KESTREL_CASE_RUNNER_TOKEN"] = "not-the-token"
        result = run_case("exit", "0", env=env)
        self.assertEqual(result.returncode, 125)
        self.assertIn(b"not this session's token", result.stderr)


class ServerDeathTest(unittest.TestCase):
    """A session whose server dies under a running case."""

    def test_case_in_flight_ends_with_the_message_and_nothing_outlives_the_session(self):
        prefix = os.path.join(ARGS.build_dir, "wineprefix-case-runner-test")
        work = tempfile.mkdtemp(prefix="server_death_", dir=ARGS.work)
        beat = os.path.join(work, "beat")
        inner = r'''
set -u
beat="$1"; probe="$2"
"$KESTREL_CASE_CLIENT" "$probe" hang "$("$KESTREL_CASE_CLIENT" --windows-path "$beat")" \
  >"$beat.client.out" 2>"$beat.client.err" &
client=$!
for _ in $(seq 1 300); do [ -s "$beat.child" ] && [ -s "$beat.main" ] && break; sleep 0.1; done
start=$(date +%s.%N)
kill -9 "$(cat "$KESTREL_CASE_RUNNER_SESSION/wineserver.pid")"
wait "$client"
echo "client-status=$?"
echo "client-seconds=$(echo "$(date +%s.%N) - $start" | bc)"
'''
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("KESTREL_CASE_") and k != "KESTREL_SESSION_ENDED_LOG"}
        session = subprocess.run(
            [os.path.join(ROOT, "scripts", "wine_session.sh"), "--prefix", prefix, ARGS.build_dir,
             "bash", "-c", inner, "inner", beat, ARGS.probe],
            env=env, capture_output=True, text=True, timeout=240)
        # Not the client's words in a failure's report: scripts/test.sh looks for them in
        # the run's log to tell a crash of the test prefix's own server.
        report = (session.stdout + session.stderr).replace("wineserver crashed", "[server gone]")
        self.assertEqual(session.returncode, 0, report)
        self.assertIn("client-status=125", session.stdout, report)
        seconds = float(session.stdout.split("client-seconds=")[1].split()[0])
        self.assertLess(seconds, 5.0, report)
        with open(beat + ".client.err") as f:
            message = f.read()
        self.assertIn("wineserver crashed: the session's Wine server", message)
        # The session's end found the prefix's processes left without a server (its
        # services, the desktop, the runner), ended and named them. The case's own two
        # processes call the server every 50 ms and end with it.
        self.assertIn("ended process", session.stderr, report)
        self.assertIn("services.exe", session.stderr, report)
        assert_beats_stopped(self, [beat + ".main", beat + ".child"], within=1)
        left = subprocess.run([sys.executable, PREFIX_PROCESSES, "list", prefix],
                              capture_output=True, text=True).stdout
        self.assertEqual(left, "", "processes of the prefix outlived the session")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("names", nargs="*")
    ARGS = parser.parse_args()
    ARGS.build_dir = os.path.realpath(ARGS.build_dir)
    ARGS.probe = os.path.realpath(ARGS.probe)
    ARGS.work = os.path.join(ARGS.build_dir, "test", "case_runner", "case_runner_test")
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"] + ARGS.names)


if __name__ == "__main__":
    main()
