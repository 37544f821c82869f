#!/usr/bin/env python3
"""A local crash collection server for tests and demonstrations.

It accepts the crash handler's report uploads (a multipart/form-data POST, usually
gzip-compressed and sent with chunked transfer encoding), checks the framing strictly,
decodes the body with Python's own email package, stores every report on disk and
answers with a report id, which the handler keeps as the report's server id.

Run it by hand:

    python3 standins/collection_server.py --port 8080 --store /tmp/reports

and point the handler at it with --url=http://127.0.0.1:8080/upload.

Paths it serves:

    POST /upload                 accept the report: 200 with the report id as the body
    POST /upload/status/NNN      parse and keep the request, answer with status NNN
    POST /upload/stall           read the request, never answer (until the client leaves)
    POST /upload/drop            read the request, close the connection without an answer
    POST /upload/long/NNN        accept the report: 200 with an answer of NNN bytes (the
                                 report id, then filler)
    POST /upload/cut/NNN/MMM     misbehave: at once, before reading the request, answer 200
                                 with "Content-Length: NNN" and only MMM body bytes, then
                                 close the connection
    POST /upload/bad-chunk/KIND  misbehave: answer 200 with a chunked body whose first chunk
                                 is malformed (KIND "size": a size line that is not hex;
                                 "data": more data than the size line says), then keep the
                                 connection open, read the request and close
    POST /upload/drip/MS         misbehave: a 200 answer whose every byte (head and body)
                                 comes MS milliseconds after the one before
    POST /upload/drip-body/MS    misbehave: the head at once ("Content-Length: 64"), then
                                 one body byte every MS milliseconds
    POST /sink                   read a chunked body of any size and keep nothing (benchmarks)
    GET  /reports                JSON list of the ids of the accepted reports
    GET  /reports/ID             JSON record of the request that produced report ID
    GET  /requests               JSON records of every upload request seen, in order
    GET  /requests/N             JSON record of the N-th upload request (0-based)
    GET  /stalled                JSON number of stalled uploads whose client is still
                                 connected (answered at once)

Every upload request is recorded, whatever its mode, with what the framing check, the
decompression and the form parser found ("errors" lists each violation; "ok" is true
when there is none).

About early answers: WinHTTP as shipped with Wine 8 announces a chunked body but then
waits for the server's answer before it writes the body. A server that waits for the
body, as HTTP prescribes, deadlocks with it. So when no body byte arrives within
--early-answer-after seconds (default 1.0) of the request head, this server sends its
answer at once and then reads the body from the same connection. The record says so
("early_answer": true). Windows' WinHTTP sends the body right after the head and is
answered after the body has been read.

Only the Python standard library is used.
"""

import argparse
import email.parser
import email.policy
import gzip
import hashlib
import json
import os
import re
import secrets
import select
import socket
import socketserver
import sys
import threading
import time
import urllib.parse
import zlib

MAX_HEAD_BYTES = 64 * 1024
# The handler never writes a chunk larger than this; a bigger one is a framing error.
MAX_CHUNK_BYTES = 32768
# Bodies larger than this are refused outright (the reports are kept in memory while
# they are parsed).
MAX_BODY_BYTES = 1024 * 1024 * 1024

_CHUNK_SIZE_RE = re.compile(rb"^(0|[1-9a-f][0-9a-f]*)$")


class ProtocolError(Exception):
    """The peer broke the HTTP framing in a way that ends the exchange."""


class PeerGone(Exception):
    """The peer closed the connection."""


class Connection:
    """Unbuffered-by-Python reads from a socket, with an own buffer, so that waiting
    for data with a time-out never corrupts the stream (socket.makefile refuses any
    read after a time-out)."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = bytearray()
        self.total_read = 0

    def _fill(self, timeout=None):
        if timeout is not None:
            ready, _, _ = select.select([self.sock], [], [], timeout)
            if not ready:
                return False
        data = self.sock.recv(65536)
        if not data:
            raise PeerGone()
        self.buffer += data
        self.total_read += len(data)
        return True

    def wait_for_data(self, timeout):
        """True when at least one byte is buffered within `timeout` seconds."""
        if self.buffer:
            return True
        try:
            return self._fill(timeout)
        except (PeerGone, OSError):
            return False

    def read_until(self, delimiter, limit):
        while True:
            index = self.buffer.find(delimiter)
            if index >= 0:
                end = index + len(delimiter)
                data = bytes(self.buffer[:end])
                del self.buffer[:end]
                return data
            if len(self.buffer) > limit:
                raise ProtocolError("line or head longer than %d bytes" % limit)
            self._fill()

    def read_exact(self, count):
        while len(self.buffer) < count:
            self._fill()
        data = bytes(self.buffer[:count])
        del self.buffer[:count]
        return data

    def drain_until_closed(self, deadline):
        """Reads and discards until the peer closes or `deadline` passes."""
        while time.monotonic() < deadline:
            try:
                self.buffer.clear()
                self._fill(min(0.5, max(0.0, deadline - time.monotonic())))
            except (PeerGone, OSError):
                return True
        return False


def parse_head(head):
    lines = head.split(b"\r\n")
    if len(lines) < 2 or lines[-1] != b"" or lines[-2] != b"":
        raise ProtocolError("request head does not end with CRLF CRLF")
    request_line = lines[0].decode("latin-1")
    parts = request_line.split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
        raise ProtocolError("bad request line %r" % request_line)
    headers = []
    for raw in lines[1:-2]:
        if b":" not in raw or raw[:1] in (b" ", b"\t"):
            raise ProtocolError("bad header line %r" % raw)
        name, value = raw.split(b":", 1)
        headers.append((name.decode("latin-1"), value.strip().decode("latin-1")))
    return parts[0], parts[1], parts[2], headers


def header_values(headers, name):
    return [v for n, v in headers if n.lower() == name.lower()]


def read_chunked_body(conn, record, keep=True):
    """Reads a chunked body and checks its framing byte for byte: each size line is
    lower-case hex without leading zeros and ends in CRLF, each chunk's data is
    followed by exactly CRLF, and the last chunk is "0" CRLF CRLF with no trailer."""
    chunks = []
    sizes = []
    total = 0
    errors = record["errors"]
    while True:
        line = conn.read_until(b"\r\n", 64)
        text = line[:-2]
        if not _CHUNK_SIZE_RE.match(text):
            errors.append("chunk size line %r is not lower-case hex without leading zeros"
                          % line)
            raise ProtocolError("bad chunk size line")
        size = int(text, 16)
        sizes.append(size)
        if size == 0:
            tail = conn.read_exact(2)
            if tail != b"\r\n":
                errors.append("last chunk is followed by %r, not CRLF" % tail)
            break
        if size > MAX_CHUNK_BYTES:
            errors.append("chunk of %d bytes is larger than %d" % (size, MAX_CHUNK_BYTES))
        total += size
        if keep and total > MAX_BODY_BYTES:
            raise ProtocolError("body larger than %d bytes" % MAX_BODY_BYTES)
        data = conn.read_exact(size)
        if keep:
            chunks.append(data)
        after = conn.read_exact(2)
        if after != b"\r\n":
            errors.append("chunk %d is followed by %r, not CRLF" % (len(sizes) - 1, after))
            raise ProtocolError("bad chunk end")
    record["chunk_sizes"] = sizes if keep else sizes[-3:]
    record["chunk_count"] = len(sizes)
    record["body_bytes"] = total
    return b"".join(chunks)


def decode_upload(body, headers, record):
    """Un-gzips and parses the form with the email package; fills record fields."""
    errors = record["errors"]
    encodings = [v.strip().lower() for v in header_values(headers, "Content-Encoding")]
    record["content_encoding"] = encodings
    if encodings == ["gzip"]:
        record["compressed_size"] = len(body)
        if body[:2] != b"\x1f\x8b":
            errors.append("gzip body does not start with 1F 8B")
            return
        try:
            body = gzip.decompress(body)
        except (OSError, EOFError, zlib.error) as e:
            errors.append("gzip decompression failed: %s" % e)
            return
    elif encodings:
        errors.append("unexpected Content-Encoding %r" % encodings)
        return
    record["body_size"] = len(body)

    content_types = header_values(headers, "Content-Type")
    if len(content_types) != 1:
        errors.append("expected one Content-Type header, got %d" % len(content_types))
        return
    content_type = content_types[0]
    match = re.match(r"^multipart/form-data; boundary=(\S+)$", content_type)
    if not match:
        errors.append("Content-Type %r is not multipart/form-data with a boundary"
                      % content_type)
        return
    record["boundary"] = match.group(1)

    message_bytes = (b"MIME-Version: 1.0\r\nContent-Type: " + content_type.encode("latin-1")
                     + b"\r\n\r\n" + body)
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(message_bytes)
    if not message.is_multipart():
        errors.append("body is not a multipart message")
        return
    for defect in message.defects:
        errors.append("multipart defect: %s" % type(defect).__name__)
    if message.preamble:
        errors.append("unexpected preamble %r" % message.preamble[:64])
    if message.epilogue not in (None, "", "\r\n", "\n"):
        errors.append("unexpected epilogue %r" % message.epilogue[:64])
    if not body.endswith(b"--" + match.group(1).encode("latin-1") + b"--\r\n"):
        errors.append("body does not end with the closing boundary and CRLF")

    fields = {}
    files = {}
    order = []
    for part in message.iter_parts():
        for defect in part.defects:
            errors.append("part defect: %s" % type(defect).__name__)
        disposition = part.get("Content-Disposition")
        if disposition is None or part.get_content_disposition() != "form-data":
            errors.append("part without form-data disposition")
            continue
        name = part.get_param("name", header="content-disposition")
        if name is None:
            errors.append("part without a name")
            continue
        if name in fields or name in files:
            errors.append("field %r appears twice" % name)
        order.append(name)
        payload = part.get_payload(decode=True)
        if payload is None:
            payload = b""
        filename = part.get_param("filename", header="content-disposition")
        if filename is None:
            if part.get("Content-Type") is not None:
                errors.append("form field %r has a Content-Type" % name)
            try:
                fields[name] = payload.decode("utf-8")
            except UnicodeDecodeError:
                errors.append("form field %r is not UTF-8" % name)
                fields[name] = payload.decode("latin-1")
        else:
            files[name] = {
                "filename": filename,
                "content_type": part.get_content_type(),
                "size": len(payload),
                "sha256": hashlib.sha256(payload).hexdigest(),
                "data": payload,
            }
    record["fields"] = fields
    record["files"] = files
    record["field_order"] = order


def _public(record):
    """The JSON form of a record (file contents left out)."""
    result = dict(record)
    result["files"] = {
        name: {k: v for k, v in info.items() if k != "data"}
        for name, info in record.get("files", {}).items()
    }
    return result


class CollectionState:
    def __init__(self, store_dir, default_mode, early_answer_after, stall_seconds):
        self.lock = threading.Lock()
        self.settled = threading.Condition(self.lock)
        self.in_flight = 0
        self.stalled = 0
        self.requests = []
        self.reports = {}
        self.store_dir = store_dir
        self.default_mode = default_mode
        self.early_answer_after = early_answer_after
        self.stall_seconds = stall_seconds

    def begin_upload(self):
        with self.lock:
            self.in_flight += 1

    def add_request(self, record):
        """Records a finished upload request (its body read or given up on)."""
        with self.lock:
            record["index"] = len(self.requests)
            self.requests.append(record)
            self.in_flight -= 1
            self.settled.notify_all()

    def wait_settled(self, timeout=10.0):
        """Waits until no upload is still being read. With an early answer the client
        learns the outcome before its body has arrived here, so a query that follows
        at once must not miss the request. Call with the lock held."""
        deadline = time.monotonic() + timeout
        while self.in_flight > 0:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            self.settled.wait(remaining)

    def store_report(self, report_id, record):
        with self.lock:
            self.reports[report_id] = record
        if not self.store_dir:
            return
        directory = os.path.join(self.store_dir, report_id)
        os.makedirs(directory, exist_ok=True)
        for name, info in record.get("files", {}).items():
            safe = re.sub(r"[^A-Za-z0-9._-]", "_", name) or "_"
            with open(os.path.join(directory, safe), "wb") as f:
                f.write(info["data"])
        with open(os.path.join(directory, "record.json"), "w", encoding="utf-8") as f:
            json.dump(_public(record), f, indent=1, sort_keys=True)


def upload_mode(path, default_mode):
    """The answer mode a path asks for: ("ok",), ("status", N), ("stall",), ("drop",)."""
    if path == "/upload":
        return default_mode
    rest = path[len("/upload/"):]
    if rest == "stall":
        return ("stall",)
    if rest == "drop":
        return ("drop",)
    match = re.match(r"^status/([1-5][0-9][0-9])$", rest)
    if match:
        return ("status", int(match.group(1)))
    match = re.match(r"^long/([0-9]{1,7})$", rest)
    if match:
        return ("long", int(match.group(1)))
    match = re.match(r"^cut/([0-9]{1,7})/([0-9]{1,7})$", rest)
    if match:
        return ("cut", int(match.group(1)), int(match.group(2)))
    match = re.match(r"^bad-chunk/(size|data)$", rest)
    if match:
        return ("bad-chunk", match.group(1))
    match = re.match(r"^(drip|drip-body)/([0-9]{1,6})$", rest)
    if match:
        return (match.group(1), int(match.group(2)))
    return None


MISBEHAVING_MODES = ("cut", "bad-chunk", "drip", "drip-body")


def parse_mode_text(text):
    if text == "ok":
        return ("ok",)
    if text in ("stall", "drop"):
        return (text,)
    if re.match(r"^[1-5][0-9][0-9]$", text):
        return ("status", int(text))
    raise argparse.ArgumentTypeError("mode is ok, stall, drop or a status number")


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send_response(self, status, body, content_type="text/plain"):
        reasons = {200: "OK", 201: "Created", 202: "Accepted", 203: "Non-Authoritative",
                   204: "No Content", 400: "Bad Request", 404: "Not Found",
                   500: "Internal Server Error"}
        head = ["HTTP/1.1 %d %s" % (status, reasons.get(status, "Status"))]
        if status != 204 and not (100 <= status < 200):
            head.append("Content-Type: %s" % content_type)
            head.append("Content-Length: %d" % len(body))
        else:
            body = b""
        head.append("Connection: close")
        data = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body
        try:
            self.request.sendall(data)
        except OSError:
            pass

    def send_json(self, value, status=200):
        self.send_response(status, json.dumps(value, indent=1, sort_keys=True).encode(),
                           "application/json")

    def handle(self):
        state = self.server.state
        conn = Connection(self.request)
        try:
            head = conn.read_until(b"\r\n\r\n", MAX_HEAD_BYTES)
            method, target, version, headers = parse_head(head)
        except (ProtocolError, PeerGone, OSError) as e:
            if not isinstance(e, PeerGone):
                self.send_response(400, str(e).encode())
            return
        parsed = urllib.parse.urlsplit(target)
        path = parsed.path
        if method == "GET":
            self.handle_get(state, path)
            return
        if method == "POST" and path == "/sink":
            self.handle_sink(state, conn, headers)
            return
        if method != "POST" or not path.startswith("/upload"):
            self.send_response(404, b"no such path\n")
            return
        mode = upload_mode(path, state.default_mode)
        if mode is None:
            self.send_response(404, b"no such upload mode\n")
            return
        if mode[0] in MISBEHAVING_MODES:
            self.handle_misbehaving(state, conn, target, headers, mode)
            return
        if mode[0] != "stall":
            self.handle_upload(state, conn, method, target, parsed, headers, mode)
            return
        with state.lock:
            state.stalled += 1
        try:
            self.handle_upload(state, conn, method, target, parsed, headers, mode)
        finally:
            with state.lock:
                state.stalled -= 1

    def handle_sink(self, state, conn, headers):
        """Reads a chunked body of any size, checking its framing and keeping nothing;
        answers with the number of body bytes (for throughput measurements)."""
        record = {"path": "/sink", "errors": [], "early_answer": False}
        if not conn.wait_for_data(state.early_answer_after):
            # The answer cannot depend on the body then; see the module comment.
            record["early_answer"] = True
            self.send_response(200, b"early answer")
        try:
            read_chunked_body(conn, record, keep=False)
        except (ProtocolError, PeerGone, OSError) as e:
            record["errors"].append(str(e) or type(e).__name__)
        if not record["early_answer"]:
            if record["errors"]:
                self.send_response(400, ("; ".join(record["errors"]) + "\n").encode())
            else:
                self.send_response(200, b"%d" % record["body_bytes"])

    def handle_misbehaving(self, state, conn, target, headers, mode):
        """Answers the way a broken server or network would. Nothing is stored as a
        report; the request is recorded with what was done."""
        record = {"target": target, "path": urllib.parse.urlsplit(target).path,
                  "headers": headers, "mode": list(mode), "errors": [], "ok": False,
                  "complete": False, "misbehaved": True}
        state.begin_upload()
        try:
            if mode[0] == "cut":
                # Before any body byte is read: the answer cannot be about the report.
                declared, sent = mode[1], mode[2]
                data = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                        b"Content-Length: %d\r\n\r\n" % declared) + b"c" * sent
                self.request.sendall(data)
                record["answer_bytes"] = len(data)
                self.request.shutdown(socket.SHUT_RDWR)
                return
            if mode[0] == "bad-chunk":
                if mode[1] == "size":
                    chunk = b"zz\r\nbroken\r\n0\r\n\r\n"
                else:
                    chunk = b"4\r\nabcdefgh\r\n0\r\n\r\n"
                # No "Connection: close": a client that takes this answer for a whole
                # one may keep the connection for its next request.
                self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                     b"Transfer-Encoding: chunked\r\n\r\n" + chunk)
                try:
                    if header_values(headers, "Transfer-Encoding"):
                        read_chunked_body(conn, record, keep=False)
                        record["complete"] = True
                except (ProtocolError, PeerGone, OSError) as e:
                    record["errors"].append(str(e) or type(e).__name__)
                # Whatever comes next on this connection is not answered.
                conn.drain_until_closed(time.monotonic() + 10.0)
                return
            # drip, drip-body: the pause between bytes, in seconds.
            pause = mode[1] / 1000.0
            body = b"drip-answer-" + b"d" * 52
            head = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                    b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
            if mode[0] == "drip-body":
                self.request.sendall(head)
                slow = body
            else:
                slow = head + body
            sent = 0
            started = time.monotonic()
            try:
                for i in range(len(slow)):
                    time.sleep(pause)
                    self.request.sendall(slow[i:i + 1])
                    sent += 1
            except OSError:
                record["errors"].append("client left")
            record["dripped_bytes"] = sent
            record["drip_seconds"] = round(time.monotonic() - started, 1)
        except OSError as e:
            record["errors"].append(str(e) or type(e).__name__)
        finally:
            state.add_request(record)

    def handle_get(self, state, path):
        if path == "/stalled":
            # Answered at once: the other queries wait for the requests in flight.
            with state.lock:
                self.send_json(state.stalled)
            return
        with state.lock:
            state.wait_settled()
            if path == "/reports":
                self.send_json(sorted(state.reports))
                return
            if path == "/requests":
                self.send_json([_public(r) for r in state.requests])
                return
            match = re.match(r"^/reports/([0-9a-f]+)$", path)
            if match and match.group(1) in state.reports:
                self.send_json(_public(state.reports[match.group(1)]))
                return
            match = re.match(r"^/requests/([0-9]+)$", path)
            if match and int(match.group(1)) < len(state.requests):
                self.send_json(_public(state.requests[int(match.group(1))]))
                return
        self.send_response(404, b"not found\n")

    def handle_upload(self, state, conn, method, target, parsed, headers, mode):
        record = {
            "method": method,
            "target": target,
            "path": parsed.path,
            "query": urllib.parse.parse_qsl(parsed.query, keep_blank_values=True),
            "raw_query": parsed.query,
            "headers": headers,
            "mode": list(mode),
            "errors": [],
            "early_answer": False,
            "complete": False,
        }
        state.begin_upload()
        report_id = secrets.token_hex(8) if mode[0] in ("ok", "long") else None
        record["report_id"] = report_id
        answered = [False]

        def answer():
            if answered[0]:
                return
            answered[0] = True
            record["answered_at_body_byte"] = conn.total_read
            if mode[0] == "ok":
                record["status_sent"] = 200
                self.send_response(200, report_id.encode())
            elif mode[0] == "long":
                # 200 with an answer of the asked length: the report id, then filler.
                record["status_sent"] = 200
                body = report_id.encode()
                self.send_response(200, body + b"x" * max(0, mode[1] - len(body)))
            elif mode[0] == "status":
                record["status_sent"] = mode[1]
                self.send_response(mode[1], b"status requested by the path\n")

        transfer = [v.strip().lower() for v in header_values(headers, "Transfer-Encoding")]
        lengths = header_values(headers, "Content-Length")
        record["chunked"] = transfer == ["chunked"]
        record["content_length"] = lengths
        if transfer and transfer != ["chunked"]:
            record["errors"].append("unexpected Transfer-Encoding %r" % transfer)
        if record["chunked"] and lengths:
            # Wine's WinHTTP adds "Content-Length: 0" to a chunked request; HTTP says
            # that the transfer encoding wins.
            record["content_length_with_chunked"] = True
        body = b""
        if mode[0] == "stall":
            # The stall covers the body too: a client that waits for an answer before
            # it sends its body (as Wine's WinHTTP does) is left waiting, but only for
            # as long as the stall lasts.
            self.request.settimeout(state.stall_seconds)
        try:
            if record["chunked"] or (lengths and lengths[0] != "0"):
                if not conn.wait_for_data(state.early_answer_after):
                    record["early_answer"] = True
                    if mode[0] in ("ok", "long", "status"):
                        answer()
                    elif mode[0] == "drop":
                        record["dropped"] = True
                        state.add_request(record)
                        return
            if record["chunked"]:
                body = read_chunked_body(conn, record)
            elif lengths:
                if len(lengths) != 1 or not lengths[0].isdigit():
                    raise ProtocolError("bad Content-Length %r" % lengths)
                length = int(lengths[0])
                if length > MAX_BODY_BYTES:
                    raise ProtocolError("body larger than %d bytes" % MAX_BODY_BYTES)
                body = conn.read_exact(length)
            else:
                record["errors"].append("request has neither a chunked body nor a length")
            record["complete"] = True
        except ProtocolError as e:
            record["errors"].append(str(e))
        except socket.timeout:
            record["errors"].append("no complete body within the stall time")
            record["stall_expired"] = True
        except (PeerGone, OSError):
            record["errors"].append("connection closed before the body ended")

        if record["complete"]:
            try:
                decode_upload(body, headers, record)
            except Exception as e:  # a parser bug must not hide the request
                record["errors"].append("parser failure: %r" % e)
        record["ok"] = not record["errors"]
        if mode[0] in ("ok", "long") and record["ok"]:
            state.store_report(report_id, record)
        state.add_request(record)

        if mode[0] == "drop":
            record["dropped"] = True
            return
        if mode[0] == "stall":
            record["stalled"] = True
            if not record.get("stall_expired"):
                conn.drain_until_closed(time.monotonic() + state.stall_seconds)
            return
        if not answered[0]:
            if mode[0] in ("ok", "long") and not record["ok"]:
                # A malformed upload is refused when the answer can still say so.
                record["status_sent"] = 400
                answered[0] = True
                self.send_response(400, ("; ".join(record["errors"]) + "\n").encode())
            else:
                answer()


class CollectionServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, host="127.0.0.1", port=0, store_dir=None, default_mode=("ok",),
                 early_answer_after=1.0, stall_seconds=120.0):
        super().__init__((host, port), Handler)
        self.state = CollectionState(store_dir, default_mode, early_answer_after,
                                     stall_seconds)

    @property
    def port(self):
        return self.server_address[1]

    def url(self, path="/upload"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def start_in_thread(self):
        thread = threading.Thread(target=self.serve_forever, name="collection-server",
                                  daemon=True)
        thread.start()
        return thread


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1",
                        help="address to listen on (default 127.0.0.1, loopback only)")
    parser.add_argument("--port", type=int, default=0, help="port (0: any free one)")
    parser.add_argument("--store", default=None,
                        help="directory that receives one folder per accepted report")
    parser.add_argument("--mode", type=parse_mode_text, default=("ok",),
                        help="answer of POST /upload: ok, stall, drop or a status number")
    parser.add_argument("--early-answer-after", type=float, default=1.0,
                        help="seconds without a body byte after which the answer is sent "
                             "before the body (default 1.0)")
    parser.add_argument("--stall-seconds", type=float, default=120.0,
                        help="how long the stall mode keeps a connection unanswered")
    parser.add_argument("--port-file", default=None,
                        help="write the chosen port to this file once listening")
    args = parser.parse_args(argv)
    server = CollectionServer(args.host, args.port, args.store, args.mode,
                              args.early_answer_after, args.stall_seconds)
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % server.port)
        os.replace(args.port_file + ".tmp", args.port_file)
    print("collection server listening on %s" % server.url(), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
