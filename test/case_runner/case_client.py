#!/usr/bin/env python3
"""Runs one Windows program of the test session through the session's case runner.

    test/case_runner/case_client.py PROGRAM.exe [ARGS...]
    test/case_runner/case_client.py --windows-path PATH   prints PATH as the cases see it

ctest calls this instead of `wine PROGRAM.exe` for every test executable (the
listing of its cases included), and the test scripts call it for the executables they
start. The case runner (case_runner.exe, started once by scripts/wine_session.sh)
starts the program as its own child, with this process's arguments, working
directory and environment changes; the program's standard output and error come
back here as they are written, and its exit code ends this process:

  0 to 255           this process's exit status, unchanged
  anything else      a line naming the full code on standard error, status 255
                     (the shell would see only the low byte, and 0x100 would pass)

When this process is ended (ctest's time-out), the runner ends the case's whole
process tree. When the session's Wine server is gone, the case cannot end on its own:
this process says so within about half a second ("wineserver crashed: ...", the words
scripts/test.sh looks for) and ends with status 125, as it does when the runner cannot
be reached at all.

The session describes itself in the environment: KESTREL_CASE_RUNNER (host:port),
KESTREL_CASE_RUNNER_TOKEN, and KESTREL_CASE_RUNNER_SESSION, a directory holding
session.env (the session's environment when the runner started, NUL-separated: only
the variables that differ from it are sent) and wineserver.pid.
"""

import os
import select
import socket
import struct
import sys
import time

REQUEST_MAGIC = 0x3152434B
FIELD_TOKEN, FIELD_PROGRAM, FIELD_ARGUMENT, FIELD_DIRECTORY, FIELD_SET, FIELD_REMOVE = range(1, 7)
FRAME_STDOUT, FRAME_STDERR, FRAME_STARTED, FRAME_EXITED, FRAME_FAILED = range(1, 6)
HARNESS_FAILURE = 125
SERVER_POLL_SECONDS = 0.5
# The session's own variables: the case does not need them.
OWN_VARIABLES = ("KESTREL_CASE_RUNNER", "KESTREL_CASE_RUNNER_TOKEN", "KESTREL_CASE_RUNNER_SESSION",
                 "KESTREL_CASE_CLIENT")
# Variables a program started by `wine` never takes from the Unix environment (Wine
# makes PATH, TEMP and TMP from the prefix's registry and keeps its own WINE*), and the
# shell's "_": a change of theirs on this side (Python's launcher puts its directories
# in front of PATH) is not passed on either.
NOT_PASSED = (b"PATH", b"TEMP", b"TMP", b"_")

EXCEPTION_NAMES = {
    0xC0000005: "access violation",
    0xC00000FD: "stack overflow",
    0xC0000409: "stack buffer overrun / fail-fast",
    0xC0000374: "heap corruption",
    0xC000001D: "illegal instruction",
    0xC0000094: "integer division by zero",
    0x80000003: "breakpoint",
    0xE06D7363: "C++ exception",
    0x40010004: "ended by a debugger / TerminateProcess",
}


def say(text):
    sys.stderr.write("case_client: %s\n" % text)
    sys.stderr.flush()


def windows_path(path, prefix):
    """The DOS path Wine gives a Unix path: C: is the prefix's drive_c, Z: is /."""
    path = os.path.realpath(path)
    drive_c = os.path.join(os.path.realpath(prefix), "drive_c") if prefix else None
    if drive_c and (path == drive_c or path.startswith(drive_c + "/")):
        return "C:" + (path[len(drive_c):] or "/").replace("/", "\\")
    return "Z:" + path.replace("/", "\\")


def session_environment(session_dir):
    try:
        with open(os.path.join(session_dir, "session.env"), "rb") as f:
            data = f.read()
    except OSError:
        return None
    env = {}
    for item in data.split(b"\0"):
        if b"=" in item:
            name, value = item.split(b"=", 1)
            env[name] = value
    return env


def server_pid(session_dir):
    try:
        with open(os.path.join(session_dir, "wineserver.pid")) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def server_alive(pid):
    if pid is None:
        return True  # nothing to watch: rely on the connection alone
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(b")") + 2:].split()[0] != b"Z"


def server_gone_within(pid, seconds):
    deadline = time.monotonic() + seconds
    while server_alive(pid):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)
    return True


def field(kind, value):
    if isinstance(value, str):
        value = value.encode("utf-8", "surrogateescape")
    return struct.pack("<II", kind, len(value)) + value


def build_request(token, program, arguments, directory, changes, removals):
    body = field(FIELD_TOKEN, token) + field(FIELD_PROGRAM, program)
    for argument in arguments:
        body += field(FIELD_ARGUMENT, argument)
    body += field(FIELD_DIRECTORY, directory)
    for name, value in changes:
        body += field(FIELD_SET, name + b"=" + value)
    for name in removals:
        body += field(FIELD_REMOVE, name)
    return struct.pack("<II", REQUEST_MAGIC, len(body)) + body


def map_exit_code(code):
    if code <= 255:
        return code
    name = EXCEPTION_NAMES.get(code)
    kind = "an exception code" if code >= 0xC0000000 else "a code above 255"
    say("the case ended with exit code 0x%08X (%s%s); reported to ctest as 255"
        % (code, kind, ": " + name if name else ""))
    return 255


def server_gone_message(pid, case_pid):
    case = " (Windows process %d)" % case_pid if case_pid is not None else ""
    return ("wineserver crashed: the session's Wine server (pid %d) is gone; the case%s "
            "ended without an exit code" % (pid, case))


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    if argv[1] == "--windows-path":
        # What `winepath -w` prints, without starting a Windows program from Linux.
        if len(argv) != 3:
            sys.stderr.write(__doc__)
            return 2
        print(windows_path(argv[2], os.environ.get("WINEPREFIX")))
        return 0
    address = os.environ.get("KESTREL_CASE_RUNNER")
    token = os.environ.get("KESTREL_CASE_RUNNER_TOKEN")
    session_dir = os.environ.get("KESTREL_CASE_RUNNER_SESSION")
    if not address or not token or not session_dir:
        say("no case runner in this environment: run the tests inside "
            "scripts/wine_session.sh BUILD_DIR (scripts/test.sh does)")
        return HARNESS_FAILURE
    host, port = address.rsplit(":", 1)
    prefix = os.environ.get("WINEPREFIX")
    program = windows_path(argv[1], prefix)
    arguments = [program] + argv[2:]
    directory = windows_path(os.getcwd(), prefix)

    session_env = session_environment(session_dir)
    if session_env is None:
        say("the session's environment (%s/session.env) cannot be read" % session_dir)
        return HARNESS_FAILURE
    own = {v.encode() for v in OWN_VARIABLES}
    def passed(name):
        return name not in own and name not in NOT_PASSED and not name.startswith(b"WINE")
    mine = {k: v for k, v in os.environb.items() if passed(k)}
    changes = sorted((k, v) for k, v in mine.items() if session_env.get(k) != v)
    removals = sorted(k for k in session_env if k not in mine and passed(k))
    if os.environ.get("KESTREL_CASE_CLIENT_SHOW_ENVIRONMENT"):
        say("environment changes: set %r, removed %r" % ([k for k, _ in changes], removals))
    pid = server_pid(session_dir)

    try:
        sock = socket.create_connection((host, int(port)), timeout=10)
    except OSError as e:
        if server_gone_within(pid, 2.0):
            say(server_gone_message(pid, None))
        else:
            say("the case runner at %s cannot be reached (%s); its log: %s/runner.log"
                % (address, e, session_dir))
        return HARNESS_FAILURE
    sock.settimeout(None)
    sock.sendall(build_request(token, program, arguments, directory, changes, removals))

    out = sys.stdout.buffer
    err = sys.stderr.buffer
    pending = b""
    case_pid = None
    while True:
        readable, _, _ = select.select([sock], [], [], SERVER_POLL_SECONDS)
        if not readable:
            if not server_alive(pid):
                say(server_gone_message(pid, case_pid))
                return HARNESS_FAILURE
            continue
        try:
            data = sock.recv(1 << 20)
        except OSError:
            data = b""
        if not data:
            # A runner that dies with its server may close the connection a moment
            # before the server's end shows in /proc.
            if server_gone_within(pid, 2.0):
                say(server_gone_message(pid, case_pid))
            else:
                say("the case runner closed the connection before the case ended; "
                    "its log: %s/runner.log" % session_dir)
            return HARNESS_FAILURE
        pending += data
        while len(pending) >= 8:
            kind, length = struct.unpack_from("<II", pending)
            if len(pending) < 8 + length:
                break
            payload = pending[8:8 + length]
            pending = pending[8 + length:]
            if kind == FRAME_STDOUT:
                out.write(payload)
                out.flush()
            elif kind == FRAME_STDERR:
                err.write(payload)
                err.flush()
            elif kind == FRAME_STARTED and length == 4:
                case_pid = struct.unpack("<I", payload)[0]
            elif kind == FRAME_EXITED and length == 4:
                return map_exit_code(struct.unpack("<I", payload)[0])
            elif kind == FRAME_FAILED:
                say("the case runner could not start the case: %s"
                    % payload.decode("utf-8", "replace"))
                return HARNESS_FAILURE
            else:
                say("unexpected frame %d of %d bytes from the case runner" % (kind, length))
                return HARNESS_FAILURE


if __name__ == "__main__":
    sys.exit(main(sys.argv))
