#!/usr/bin/env python3
"""Tests of the local collection server, with raw sockets as clients.

    python3 -m unittest standins/collection_server_test.py
"""

import gzip
import hashlib
import json
import os
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import collection_server  # noqa: E402

BOUNDARY = "---MultipartBoundary-0123456789abcdefABCDEF0123456789---"


def multipart(fields, files):
    parts = []
    for name, value in fields:
        parts.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n"
                      % (BOUNDARY, name)).encode() + value + b"\r\n")
    for name, filename, data in files:
        parts.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"; "
                      "filename=\"%s\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                      % (BOUNDARY, name, filename)).encode() + data + b"\r\n")
    parts.append(("--%s--\r\n" % BOUNDARY).encode())
    return b"".join(parts)


def chunked(body, size=32768):
    out = []
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        out.append(b"%x\r\n" % len(piece) + piece + b"\r\n")
    out.append(b"0\r\n\r\n")
    return b"".join(out)


def head(path, extra=(), gzip_body=True):
    lines = ["POST %s HTTP/1.1" % path, "Host: 127.0.0.1",
             "Content-Type: multipart/form-data; boundary=%s" % BOUNDARY]
    if gzip_body:
        lines.append("Content-Encoding: gzip")
    lines.append("Transfer-Encoding: chunked")
    lines.extend(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def read_response(sock, timeout=10.0):
    sock.settimeout(timeout)
    data = b""
    while True:
        try:
            piece = sock.recv(65536)
        except socket.timeout:
            return None
        if not piece:
            break
        data += piece
    if not data:
        return None
    head_bytes, _, body = data.partition(b"\r\n\r\n")
    status = int(head_bytes.split(b" ")[1])
    return status, body


class CollectionServerTest(unittest.TestCase):
    def setUp(self):
        self.store = tempfile.TemporaryDirectory()
        self.server = collection_server.CollectionServer(
            store_dir=self.store.name, early_answer_after=0.3, stall_seconds=3.0)
        self.server.start_in_thread()

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()
        self.store.cleanup()

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.server.port), timeout=10)

    def get_json(self, path):
        with self.connect() as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())
            status, body = read_response(s)
        return status, (json.loads(body) if status == 200 else None)

    def wait_requests(self, count):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            status, records = self.get_json("/requests")
            if len(records) >= count:
                return records
            time.sleep(0.05)
        self.fail("server saw fewer than %d requests" % count)

    def sample_body(self):
        dump = bytes(range(256)) * 300
        return dump, multipart([("prod", b"Kestrel"), ("ver", b"1.2.3")],
                               [("upload_file_minidump", "x.dmp", dump)])

    def test_accepts_body_sent_with_the_head(self):
        dump, body = self.sample_body()
        with self.connect() as s:
            s.sendall(head("/upload?product=Kestrel&guid=a%20b") +
                      chunked(gzip.compress(body), 1000))
            status, report_id = read_response(s)
        self.assertEqual(status, 200)
        report_id = report_id.decode()
        status, record = self.get_json("/reports/" + report_id)
        self.assertEqual(status, 200)
        self.assertTrue(record["ok"], record["errors"])
        self.assertFalse(record["early_answer"])
        self.assertEqual(record["fields"], {"prod": "Kestrel", "ver": "1.2.3"})
        self.assertEqual(record["query"], [["product", "Kestrel"], ["guid", "a b"]])
        info = record["files"]["upload_file_minidump"]
        self.assertEqual(info["filename"], "x.dmp")
        self.assertEqual(info["sha256"], hashlib.sha256(dump).hexdigest())
        with open(os.path.join(self.store.name, report_id, "upload_file_minidump"),
                  "rb") as f:
            self.assertEqual(f.read(), dump)
        self.assertEqual(self.get_json("/reports")[1], [report_id])

    def test_answers_early_when_the_body_waits_for_the_answer(self):
        # The client behaves as Wine's WinHTTP: the head, then it waits for the answer
        # before writing the body.
        dump, body = self.sample_body()
        with self.connect() as s:
            s.sendall(head("/upload", ["Content-Length: 0"]))
            s.settimeout(5)
            answer = s.recv(65536)
            self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer)
            s.sendall(chunked(gzip.compress(body)))
            s.shutdown(socket.SHUT_WR)
            rest = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                rest += piece
        report_id = answer.partition(b"\r\n\r\n")[2].decode() + rest.decode()
        records = self.wait_requests(1)
        record = records[0]
        self.assertTrue(record["early_answer"])
        self.assertTrue(record["content_length_with_chunked"])
        self.assertTrue(record["ok"], record["errors"])
        self.assertEqual(record["report_id"], report_id)

    def test_framing_violations_are_reported(self):
        cases = [
            ("upper-case hex", b"A\r\n0123456789\r\n0\r\n\r\n", "lower-case"),
            ("leading zero", b"0a\r\n0123456789\r\n0\r\n\r\n", "lower-case"),
            ("missing CRLF after data", b"a\r\n0123456789XX0\r\n\r\n", "not CRLF"),
            ("trailer after last chunk", b"0\r\nX-A: b\r\n\r\n", "not CRLF"),
            ("oversized chunk", b"8001\r\n" + b"x" * 0x8001 + b"\r\n0\r\n\r\n", "larger"),
        ]
        for index, (name, data, expected) in enumerate(cases):
            with self.subTest(name):
                with self.connect() as s:
                    s.sendall(head("/upload", gzip_body=False) + data)
                    s.shutdown(socket.SHUT_WR)
                    response = read_response(s)
                self.assertEqual(response[0], 400)
                record = self.wait_requests(index + 1)[index]
                self.assertFalse(record["ok"])
                self.assertTrue(any(expected in e for e in record["errors"]),
                                record["errors"])

    def test_parser_flags_bad_bodies(self):
        good = self.sample_body()[1]
        cases = [
            ("not gzip", b"plain", True, "1F 8B"),
            ("truncated gzip", gzip.compress(good)[:-9], True, "gzip"),
            ("no closing boundary", good[:-4], False, "closing boundary"),
        ]
        for index, (name, body, gzipped, expected) in enumerate(cases):
            with self.subTest(name):
                with self.connect() as s:
                    s.sendall(head("/upload", gzip_body=gzipped) + chunked(body))
                    response = read_response(s)
                self.assertEqual(response[0], 400)
                record = self.wait_requests(index + 1)[index]
                self.assertTrue(any(expected in e for e in record["errors"]),
                                record["errors"])

    def test_answer_modes(self):
        _, body = self.sample_body()
        data = chunked(gzip.compress(body))
        for path, status in [("/upload/status/204", 204), ("/upload/status/500", 500),
                             ("/upload/status/203", 203)]:
            with self.subTest(path):
                with self.connect() as s:
                    s.sendall(head(path) + data)
                    self.assertEqual(read_response(s)[0], status)
        with self.subTest("drop"):
            with self.connect() as s:
                s.sendall(head("/upload/drop") + data)
                self.assertIsNone(read_response(s))
        with self.subTest("stall"):
            with self.connect() as s:
                s.sendall(head("/upload/stall") + data)
                self.assertIsNone(read_response(s, timeout=1.0))
        records = self.wait_requests(5)
        self.assertTrue(all(r["ok"] for r in records), [r["errors"] for r in records])
        # Only an accepted upload becomes a report.
        self.assertEqual(self.get_json("/reports")[1], [])

    def test_long_answer_accepts_the_report(self):
        _, body = self.sample_body()
        with self.connect() as s:
            s.sendall(head("/upload/long/102400") + chunked(gzip.compress(body)))
            status, answer = read_response(s)
        self.assertEqual(status, 200)
        self.assertEqual(len(answer), 102400)
        report_id = answer[:16].decode()
        self.assertEqual(answer[16:], b"x" * (102400 - 16))
        self.assertEqual(self.get_json("/reports")[1], [report_id])

    def test_misbehaving_answers(self):
        _, body = self.sample_body()
        data = chunked(gzip.compress(body))
        cases = [
            ("/upload/cut/1000/10", b"Content-Length: 1000\r\n\r\n" + b"c" * 10),
            ("/upload/cut/8/0", b"Content-Length: 8\r\n\r\n"),
            ("/upload/bad-chunk/size", b"Transfer-Encoding: chunked\r\n\r\nzz\r\n"),
            ("/upload/bad-chunk/data", b"Transfer-Encoding: chunked\r\n\r\n4\r\nabcdefgh"),
        ]
        for path, tail in cases:
            with self.subTest(path):
                with self.connect() as s:
                    s.sendall(head(path))
                    s.settimeout(5)
                    answer = b""
                    while tail not in answer:
                        piece = s.recv(65536)
                        if not piece:
                            break
                        answer += piece
                    self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
                    self.assertIn(tail, answer)
        with self.subTest("drip"):
            with self.connect() as s:
                s.sendall(head("/upload/drip-body/200") + data)
                s.settimeout(5)
                answer = b""
                started = time.monotonic()
                while b"\r\n\r\ndr" not in answer:
                    answer += s.recv(65536)
                # The head at once, then the body a byte at a time.
                self.assertGreater(time.monotonic() - started, 0.3)
                self.assertIn(b"Content-Length: 64\r\n", answer)
        self.assertEqual(self.get_json("/reports")[1], [])

    def test_drop_and_stall_with_an_early_answer_client(self):
        for path in ("/upload/drop", "/upload/stall"):
            with self.subTest(path):
                with self.connect() as s:
                    s.sendall(head(path, ["Content-Length: 0"]))
                    self.assertIsNone(read_response(s, timeout=1.5))

    def test_stalled_counts_held_uploads_until_the_client_leaves(self):
        def stalled():
            return self.get_json("/stalled")[1]

        def wait_for(value):
            deadline = time.monotonic() + 10
            while stalled() != value and time.monotonic() < deadline:
                time.sleep(0.05)
            return stalled()

        self.assertEqual(stalled(), 0)
        s = self.connect()
        s.sendall(head("/upload/stall"))
        self.assertEqual(wait_for(1), 1)
        s.close()
        self.assertEqual(wait_for(0), 0)


if __name__ == "__main__":
    unittest.main()
