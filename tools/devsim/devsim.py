#!/usr/bin/python3
"""Simulator of a current-family device for tests: Python 3 standard library only.

Run: /usr/bin/python3 tools/devsim/devsim.py [--port 0] [--scenario FILE]
     [--record FILE] [--set key=value ...]

It listens on 127.0.0.1 (an ephemeral port unless --port says otherwise), prints
"PORT <n>" as its first line on stdout, and records every request it receives as
one JSON object per line in the --record file.

One program, grown by modules: every other *.py file in this folder that defines
register(sim) is imported at start and may add request handlers keyed by method
(sim.register_method("DESCRIBE", handler)) or by path (sim.register_path(...)).
The HTTP/CGI device lives in cgi_device.py; an RTSP module adds its methods on
the same port the same way. A device that speaks no HTTP claims a connection by
its first bytes (sim.register_raw(predicate, handler)); a module that needs
ports of its own opens them once the main port is known (sim.on_start(fn)).
"""

import argparse
import importlib
import json
import os
import select
import socket
import struct
import sys
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
MAX_HEAD = 65536
MAX_BODY = 4 * 1024 * 1024
RAW_PEEK = 12  # first bytes a raw handler's predicate sees
LINGER_SECONDS = 2.0  # how long a closing connection drops what still arrives


class Request:
    """One request as it came off the wire."""

    def __init__(self, method, target, version, headers, head_bytes):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers  # list of (name, value), in order
        self.head_bytes = head_bytes
        self.body = b""
        path, _, query = target.partition("?")
        self.path = path
        self.query = query

    def header(self, name, default=None):
        lname = name.lower()
        for k, v in self.headers:
            if k.lower() == lname:
                return v
        return default

    def record(self):
        return {
            "method": self.method,
            "target": self.target,
            "path": self.path,
            "query": self.query,
            "version": self.version,
            "headers": [[k, v] for k, v in self.headers],
            "head": self.head_bytes.decode("latin-1"),
            "body": self.body.decode("latin-1"),
        }


class Connection:
    """A client connection with its read-ahead buffer."""

    def __init__(self, sim, sock, peer):
        self.sim = sim
        self.sock = sock
        self.peer = peer
        self.buffer = b""
        self.closed = False

    def read_more(self, timeout=None):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except (socket.timeout, OSError):
            return False
        if not data:
            return False
        self.buffer += data
        return True

    def read_head(self):
        while b"\r\n\r\n" not in self.buffer:
            if len(self.buffer) > MAX_HEAD or not self.read_more(self.sim.idle_timeout):
                return None
        head, _, rest = self.buffer.partition(b"\r\n\r\n")
        self.buffer = rest
        return head + b"\r\n\r\n"

    def read_exact(self, n):
        while len(self.buffer) < n:
            if not self.read_more(self.sim.idle_timeout):
                break
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_until_close(self, limit=MAX_BODY):
        while len(self.buffer) < limit and self.read_more(self.sim.idle_timeout):
            pass
        data, self.buffer = self.buffer, b""
        return data

    def send(self, data):
        # The reading side changes the socket's time-out (1 s, or 0 while it
        # peeks), so sendall could fail at once or after a second whenever the
        # client is slow to read, as a client decoding a large key frame is:
        # wait for room instead, and give up only when the connection breaks or
        # takes nothing for a minute.
        view = memoryview(data)
        progress = time.monotonic()
        while view:
            try:
                sent = self.sock.send(view)
                view = view[sent:]
                progress = time.monotonic()
            except (BlockingIOError, InterruptedError, socket.timeout):
                if self.closed or time.monotonic() - progress >= 60.0:
                    return False
                select.select([], [self.sock], [], 0.5)
            except OSError:
                return False
        return True

    def reset(self):
        """Ends the connection with a reset, as a peer whose process or link
        broke: bytes the client has not read yet may be lost with it."""
        if not self.closed:
            self.closed = True
            try:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
            self.sock.close()

    def close(self):
        """Ends the connection as web servers do: the write side first, then what
        the client still sends is read and dropped for a short while. Closing
        with unread bytes would send a reset, which can overtake the answer
        (a client that sends more than its Content-Length, say) and lose it."""
        if not self.closed:
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_WR)
                deadline = time.monotonic() + LINGER_SECONDS
                while time.monotonic() < deadline:
                    self.sock.settimeout(max(0.05, deadline - time.monotonic()))
                    if not self.sock.recv(65536):
                        break
            except OSError:
                pass
            self.sock.close()


def parse_head(head):
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        return None
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        name, sep, value = line.partition(":")
        if not sep:
            return None
        headers.append((name.strip(), value.strip()))
    return Request(parts[0], parts[1], parts[2], headers, head)


class Simulator:
    def __init__(self, scenario, record_path):
        self.scenario = scenario
        self.record_path = record_path
        self.record_lock = threading.Lock()
        self.methods = {}
        self.paths = []  # (predicate, handler)
        self.raw = []  # (predicate on the first bytes, handler(conn))
        self.starters = []
        self.fallback = None
        self.idle_timeout = float(scenario.get("idle_timeout", 5.0))
        self.state = {}

    def register_method(self, method, handler):
        self.methods[method.upper()] = handler

    def register_path(self, predicate, handler):
        self.paths.append((predicate, handler))

    def set_fallback(self, handler):
        self.fallback = handler

    def register_raw(self, predicate, handler):
        self.raw.append((predicate, handler))

    def on_start(self, callback):
        """callback(port) runs once the listener is bound, before PORT is printed."""
        self.starters.append(callback)

    def record(self, entry):
        entry["time"] = time.time()
        line = json.dumps(entry) + "\n"
        with self.record_lock:
            if self.record_path:
                with open(self.record_path, "a", encoding="utf-8") as f:
                    f.write(line)

    def handler_for(self, request):
        for predicate, handler in self.paths:
            if predicate(request):
                return handler
        return self.methods.get(request.method.upper(), self.fallback)

    def serve_connection(self, sock, peer):
        conn = Connection(self, sock, peer)
        try:
            if self.raw:
                while (len(conn.buffer) < RAW_PEEK and b"\r\n" not in conn.buffer
                       and conn.read_more(self.idle_timeout)):
                    pass
                for predicate, handler in self.raw:
                    if predicate(conn.buffer):
                        handler(conn)
                        return
            while not conn.closed:
                head = conn.read_head()
                if head is None:
                    break
                request = parse_head(head)
                if request is None:
                    self.record({"method": "", "bad_head": head.decode("latin-1")})
                    break
                length = request.header("Content-Length")
                if length is not None and length.strip().isdigit():
                    n = min(int(length.strip()), MAX_BODY)
                    request.body = conn.read_exact(n)
                handler = self.handler_for(request)
                if handler is None:
                    self.record(request.record())
                    conn.send(b"HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n\r\n")
                    break
                if not handler(conn, request):
                    break
        except Exception:  # a broken test peer must not take the simulator down
            traceback.print_exc(file=sys.stderr)
        finally:
            conn.close()


def load_modules(sim):
    sys.path.insert(0, HERE)
    for name in sorted(os.listdir(HERE)):
        if not name.endswith(".py") or name == os.path.basename(__file__):
            continue
        module = importlib.import_module(name[:-3])
        register = getattr(module, "register", None)
        if callable(register):
            register(sim)


def parse_value(text):
    try:
        return json.loads(text)
    except ValueError:
        return text


def apply_setting(scenario, assignment):
    """--set a.b.c=value: nested keys, the value read as JSON when it parses."""
    key, _, value = assignment.partition("=")
    node = scenario
    parts = key.split(".")
    for part in parts[:-1]:
        node = node.setdefault(part, {})
    node[parts[-1]] = parse_value(value)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--scenario")
    ap.add_argument("--record")
    ap.add_argument("--set", action="append", default=[])
    args = ap.parse_args(argv)

    scenario = {}
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            scenario = json.load(f)
    for assignment in args.set:
        apply_setting(scenario, assignment)

    sim = Simulator(scenario, args.record)
    load_modules(sim)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(64)
    for start in sim.starters:
        start(listener.getsockname()[1])
    print("PORT %d" % listener.getsockname()[1], flush=True)

    while True:
        sock, peer = listener.accept()
        threading.Thread(target=sim.serve_connection, args=(sock, peer), daemon=True).start()


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except KeyboardInterrupt:
        pass
