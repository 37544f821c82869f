#!/usr/bin/env python3
"""Finds the Wine processes of given Wine prefixes, and ends them.

    scripts/wine_prefix_processes.py list PREFIX...      one line per process
    scripts/wine_prefix_processes.py server PREFIX       the pid of the prefix's server
    scripts/wine_prefix_processes.py end [--record FILE] [--what TEXT] PREFIX...

A process belongs to a prefix when its environment (/proc/PID/environ) names that
prefix in WINEPREFIX (compared as real paths) and its executable is one of Wine's own
(the loader, its preloader or the server, under any name starting with "wine"). Other
programs started with the prefix in their environment (the session's shell, ctest,
Xvfb, Python helpers) are not Wine processes and are never touched; the caller and
its ancestors are never touched either.

`end` sends SIGKILL to every such process (the server last), waits up to five seconds
until they are gone, and prints one line per process it ended to standard error
(prefixed with TEXT when given), also appended to FILE when given. Its exit status is
0 when nothing was found, 1 when processes had to be ended, 2 when some outlived the
wait.
"""

import os
import signal
import sys
import time


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def _ancestors():
    pids = set()
    pid = os.getpid()
    while pid > 1 and pid not in pids:
        pids.add(pid)
        stat = _read("/proc/%d/stat" % pid)
        if not stat:
            break
        # The command name may hold spaces and parentheses: the fields after the last
        # ")" are fixed.
        fields = stat[stat.rfind(b")") + 2:].split()
        pid = int(fields[1])
    return pids


def _alive(pid):
    stat = _read("/proc/%d/stat" % pid)
    if not stat:
        return False
    return stat[stat.rfind(b")") + 2:].split()[0] != b"Z"


def processes(prefixes):
    """(pid, prefix, executable, command line) of every Wine process of `prefixes`."""
    wanted = {os.path.realpath(p).encode() for p in prefixes}
    skip = _ancestors()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        if pid in skip:
            continue
        environ = _read("/proc/%d/environ" % pid)
        if not environ:
            continue
        prefix = None
        for item in environ.split(b"\0"):
            if item.startswith(b"WINEPREFIX="):
                value = item[len(b"WINEPREFIX="):]
                prefix = os.path.realpath(value.decode(errors="replace")).encode()
        if prefix not in wanted:
            continue
        try:
            exe = os.readlink("/proc/%d/exe" % pid)
        except OSError:
            continue
        if not os.path.basename(exe).startswith("wine"):
            continue
        if not _alive(pid):
            continue
        cmdline = (_read("/proc/%d/cmdline" % pid) or b"").replace(b"\0", b" ").strip()
        found.append((pid, prefix.decode(), exe, cmdline.decode(errors="replace")))
    return found


def _is_server(exe):
    return os.path.basename(exe).startswith("wineserver")


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    command, rest = argv[1], argv[2:]
    record = None
    what = ""
    while rest[:1] in (["--record"], ["--what"]):
        if len(rest) < 2:
            sys.stderr.write(__doc__)
            return 2
        if rest[0] == "--record":
            record = rest[1]
        else:
            what = rest[1] + ": "
        rest = rest[2:]
    if not rest:
        sys.stderr.write(__doc__)
        return 2
    if command == "list":
        for pid, prefix, exe, cmdline in processes(rest):
            print("%d %s %s" % (pid, prefix, cmdline))
        return 0
    if command == "server":
        servers = [p for p in processes(rest) if _is_server(p[2])]
        if not servers:
            return 1
        print(servers[0][0])
        return 0
    if command != "end":
        sys.stderr.write(__doc__)
        return 2
    found = processes(rest)
    if not found:
        return 0
    # The server last: a process that loses its server first may still be writing.
    found.sort(key=lambda p: _is_server(p[2]))
    lines = []
    for pid, prefix, exe, cmdline in found:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            continue
        lines.append("%sended process %d of the Wine prefix %s: %s" % (what, pid, prefix, cmdline))
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and any(_alive(p[0]) for p in found):
        time.sleep(0.05)
    left = [p for p in found if _alive(p[0])]
    for pid, prefix, exe, cmdline in left:
        lines.append("%sprocess %d of the Wine prefix %s outlived SIGKILL: %s" % (what, pid, prefix, cmdline))
    for line in lines:
        sys.stderr.write(line + "\n")
    if record and lines:
        with open(record, "a") as f:
            f.write("".join(line + "\n" for line in lines))
    return 2 if left else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
