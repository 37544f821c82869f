#!/usr/bin/env python3
"""An independent check of the database tool's stacks: lldb (a host program, outside
Wine) unwinds the same dumps, and the two must agree module by module and offset by
offset on every frame that lldb unwinds by unwind data.

  triage_lldb_check.py check TEST_EXE TOOL_EXE WORK_DIR
      runs TEST_EXE's StacksOfCrashesInEveryKindOfPlace with FAULTBAY_TRIAGE_KEEP_DIR
      (crashes several calls deep in the executable, in a DLL, in a leaf function
      without unwind data, and 300 calls deep), then compares every report;
  triage_lldb_check.py compare TOOL_SHOW LLDB_OUT [--min N]
      compares one `faultbay_database_tool show` output with one lldb `image list` +
      `bt` output and prints them side by side (the demo uses this).

Which lldb frames come from unwind data is decided without the tool: a frame is
unwound by unwind data when the frame below it lies in a function of its module's
function table, as the host's objdump lists it (`objdump -x`, "The Function Table").
Where lldb unwinds a frame some other way (below a function that has no table entry),
the comparison picks up again at lldb's next frame in the tool's stack.

Runs under the build's Wine session (WINEPREFIX set, server up), as ctest does.
"""
import os
import re
import subprocess
import sys

LLDB_PYTHONPATH = "/usr/lib/llvm-14/lib/python3.11/dist-packages"
OBJDUMP = "x86_64-w64-mingw32-objdump"

# Each place and the fewest frames that must be compared there.
PLACES = {"deep": 8, "module": 8, "leaf": 6, "recursion": 256}


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def tool_frames(text):
    """[(module, offset, method)] of the crashed thread in `show` output."""
    frames = []
    in_crashed = False
    for line in text.replace("\r", "").splitlines():
        if line.startswith("Thread "):
            if in_crashed:
                break
            in_crashed = line.endswith(" crashed")
            continue
        m = re.match(r"^  #(\d+)\s+(\S+)\s+(\S+)$", line)
        if in_crashed and m:
            location, method = m.group(2), m.group(3)
            if "+0x" in location:
                module, offset = location.rsplit("+0x", 1)
                frames.append((module.lower(), int(offset, 16), method))
            else:
                frames.append((None, int(location, 16), method))
    return frames


def lldb_frames(text):
    """([(module, offset, address)], {module: path}) from `image list` and `bt`."""
    bases, paths = {}, {}
    for line in text.splitlines():
        m = re.match(r"^\[\s*\d+\]\s+(?:\S+\s+)?0x([0-9a-fA-F]+)\s+(.+?)\s*$", line)
        if m:
            path = m.group(2)
            name = re.split(r"[\\/]", path)[-1].lower()
            bases[name] = int(m.group(1), 16)
            paths[name] = path
    frames = []
    for line in text.splitlines():
        m = re.match(r"^\s*\*?\s*frame #(\d+): 0x([0-9a-fA-F]+) ([^`\s]+)", line)
        if not m:
            continue
        address = int(m.group(2), 16)
        module = m.group(3).lower()
        if module not in bases:
            frames.append((None, address, address))
        else:
            frames.append((module, address - bases[module], address))
    return frames, paths


_tables = {}


def function_table(path):
    """[(begin_rva, end_rva)] of a module's function table, by the host's objdump."""
    if path in _tables:
        return _tables[path]
    table = []
    if os.path.isfile(path):
        out = subprocess.run([OBJDUMP, "-x", path], capture_output=True, text=True).stdout
        base = re.search(r"^ImageBase\s+([0-9a-fA-F]+)", out, re.M)
        base = int(base.group(1), 16) if base else 0
        section = out.split("The Function Table", 1)
        if len(section) == 2:
            for m in re.finditer(r"^\s*[0-9a-fA-F]+:\s+([0-9a-fA-F]+) ([0-9a-fA-F]+) [0-9a-fA-F]+",
                                 section[1], re.M):
                table.append((int(m.group(1), 16) - base, int(m.group(2), 16) - base))
    _tables[path] = table
    return table


def covered(frame, index, paths):
    module, offset, _ = frame
    if module is None or module not in paths:
        return False
    rva = offset if index == 0 else offset - 1
    return any(begin <= rva < end for begin, end in function_table(paths[module]))


def compare(tool, lldb, paths, out):
    """Returns (frames compared, disagreements); prints the frames side by side."""
    def text(frame):
        module, offset = frame[0], frame[1]
        return "%s+0x%x" % (module, offset) if module else "0x%x" % offset

    out.write("  %-4s %-38s %-12s %-38s %s\n" % ("#", "faultbay_database_tool", "method",
                                                  "lldb", "agree"))
    compared, bad = 0, []
    t = 0
    rows = []
    for j, frame in enumerate(lldb):
        if t >= len(tool):
            break
        by_unwind_data = j == 0 or covered(lldb[j - 1], j - 1, paths)
        if not by_unwind_data:
            # lldb unwound this frame some other way; find its frame in the tool's.
            for skip in range(0, 4):
                if t + skip < len(tool) and tool[t + skip][:2] == frame[:2]:
                    for k in range(t, t + skip):
                        rows.append((k, tool[k], None, "lldb has no such frame"))
                    t += skip
                    break
            else:
                rows.append((t, tool[t], frame, "not compared (lldb: no unwind data below)"))
                break
        same = tool[t][:2] == frame[:2]
        if by_unwind_data:
            compared += 1
            if not same:
                bad.append((t, tool[t], frame))
        rows.append((t, tool[t], frame, "yes" if same else ("NO" if by_unwind_data else
                                                             "not by unwind data")))
        t += 1
    for index, mine, theirs, verdict in rows:
        out.write("  #%-3d %-38s %-12s %-38s %s\n" % (
            index, text(mine), mine[2], text(theirs) if theirs else "-", verdict))
    return compared, bad


def run_lldb(dump, search_paths, output):
    env = dict(os.environ)
    env["PYTHONPATH"] = LLDB_PYTHONPATH + (":" + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    command = ["timeout", "300", "lldb", "-b", "-c", dump]
    for path in search_paths:
        command += ["-O", "settings append target.exec-search-paths " + path]
    command += ["-o", "image list", "-o", "bt 300"]
    with open(output, "w") as f:
        subprocess.run(command, stdout=f, stderr=subprocess.STDOUT, env=env)
    with open(output) as f:
        return f.read()


def wine(args, output, extra_env=None, timeout=300):
    """Runs a Wine program with its output in a file (a pipe can be held open by Wine's
    services after the program ends). A step that does not end in time fails the check
    by name: a crashed Wine server leaves its processes waiting for ever."""
    env = dict(os.environ)
    env.update(extra_env or {})
    with open(output, "w") as f:
        try:
            return subprocess.run(["wine"] + args, stdout=f, stderr=subprocess.STDOUT, env=env,
                                  timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            fail("%s did not end within %d s" % (" ".join(args[:2]), timeout))


def winepath(flag, path):
    output = os.path.join(os.path.dirname(os.path.abspath(path)), ".winepath")
    with open(output, "w") as f:
        try:
            subprocess.run(["winepath", flag, path], stdout=f, stderr=subprocess.DEVNULL,
                           timeout=60)
        except subprocess.TimeoutExpired:
            fail("winepath did not end within 60 s")
    with open(output) as f:
        return f.read().strip()


def check(test_exe, tool_exe, work):
    subprocess.run(["rm", "-rf", work])
    os.makedirs(work)
    keep = winepath("-w", work)
    if wine([test_exe, "--gtest_filter=TriageCrashTest.StacksOfCrashesInEveryKindOfPlace"],
            os.path.join(work, "wine_test.log"), {"FAULTBAY_TRIAGE_KEEP_DIR": keep}) != 0:
        sys.stderr.write(open(os.path.join(work, "wine_test.log")).read())
        fail("the Wine test that writes the dumps failed")
    places = dict(line.split("=", 1) for line in
                  open(os.path.join(work, "places.txt")).read().split())
    database = keep + "\\db"
    search = [os.path.dirname(test_exe),
              os.path.join(os.environ["WINEPREFIX"], "drive_c/windows/system32")]
    failures = []
    for place, minimum in PLACES.items():
        uuid = places.get(place)
        if not uuid:
            fail("no report for " + place)
        show_file = os.path.join(work, place + ".show.txt")
        if wine([tool_exe, "--database=" + database, "show", uuid], show_file, timeout=120) != 0:
            fail("faultbay_database_tool show " + uuid)
        if os.path.getsize(show_file) == 0:
            # Seen in a parallel run of the whole suite at the moment the Wine server
            # crashed (README, "Known Wine deviations", system handle list): the
            # program connected to it ends with status 0 and not one byte written. The
            # next start gets a fresh server; said here and tried once more.
            print("note: faultbay_database_tool show %s printed nothing; run again" % uuid)
            if wine([tool_exe, "--database=" + database, "show", uuid], show_file,
                    timeout=120) != 0 or os.path.getsize(show_file) == 0:
                fail("faultbay_database_tool show %s printed nothing twice" % uuid)
        dump = os.path.join(work, "db", "reports", uuid + ".dmp")
        lldb_text = run_lldb(dump, search, os.path.join(work, place + ".lldb.txt"))
        tool = tool_frames(open(show_file).read())
        lldb, paths = lldb_frames(lldb_text)
        print("%s (%s):" % (place, uuid))
        compared, bad = compare(tool, lldb, paths, sys.stdout)
        print("  %d frames compared, %d disagree" % (compared, len(bad)))
        if compared < minimum:
            failures.append("%s: only %d frames compared (at least %d)" % (place, compared,
                                                                           minimum))
        if bad:
            failures.append("%s: %d frames disagree" % (place, len(bad)))
    if failures:
        fail("; ".join(failures))
    print("lldb agrees with the tool on every frame it unwinds by unwind data")


def main(argv):
    if len(argv) == 5 and argv[1] == "check":
        check(os.path.abspath(argv[2]), os.path.abspath(argv[3]), os.path.abspath(argv[4]))
        return 0
    if len(argv) >= 4 and argv[1] == "compare":
        minimum = int(argv[5]) if len(argv) == 6 and argv[4] == "--min" else 1
        tool = tool_frames(open(argv[2]).read())
        lldb, paths = lldb_frames(open(argv[3]).read())
        compared, bad = compare(tool, lldb, paths, sys.stdout)
        print("  %d frames compared, %d disagree" % (compared, len(bad)))
        return 0 if compared >= minimum and not bad else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
