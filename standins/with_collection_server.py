#!/usr/bin/env python3
"""Runs a command with a fresh local collection server beside it.

    python3 standins/with_collection_server.py [--store DIR] -- COMMAND ARGS...

The server listens on a free loopback port chosen by the system; its base URL
("http://127.0.0.1:PORT") is handed to the command in the environment variable
FAULTBAY_COLLECTION_SERVER. The wrapper returns the command's exit status. Each
run gets its own server, so tests that run in parallel never share state.

The test build uses this as the launcher of the upload tests: every test case starts
its own server and sees only its own uploads.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import collection_server  # noqa: E402


def main(argv):
    store = None
    if "--" not in argv:
        sys.stderr.write(__doc__)
        return 2
    split = argv.index("--")
    options, command = argv[:split], argv[split + 1:]
    if options[:1] == ["--store"] and len(options) == 2:
        store = options[1]
    elif options:
        sys.stderr.write("unknown options %r\n" % options)
        return 2
    if not command:
        sys.stderr.write("no command given\n")
        return 2
    # Listing the test cases needs no server.
    if any(arg.startswith("--gtest_list_tests") for arg in command):
        return subprocess.call(command)
    # A short stall: the tests that ask for one use short time-outs of their own.
    server = collection_server.CollectionServer(store_dir=store, stall_seconds=30.0)
    server.start_in_thread()
    env = dict(os.environ)
    env["FAULTBAY_COLLECTION_SERVER"] = "http://127.0.0.1:%d" % server.port
    try:
        return subprocess.call(command, env=env)
    finally:
        server.shutdown()
        server.server_close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
