"""The HTTP/CGI side of a current-family device: the login, the CGI requests and
the faults a test may ask for.

Scenario keys (all optional):
  users          {"name": "password"}; Basic authorization must match one of
                 them ({"": ""} lets an empty login in). Default {"admin": "1234"}.
  login          {"banner": true, "legacy": false, "fields": {...}, "omit": [...]}
                 fields override or add login keys; omit drops keys.
  server_word    the maker word of the Server banner (default "KELMAR").
  capability     {"Key": value} lines of Machine.cgi?action=get_capability.
  config         {"Key": value} lines served by Config.cgi and changed by set.
  lists          {"search_list": "...", "event_log": "..."} NetworkBk.cgi texts.
  search_entries ["KIND CH YYYY/MM/DD hh:mm:ss", ...] the recorder's event list,
                 newest first, paged by search_list queries: "latest" gives the
                 newest list_num entries, "backward" the page after the last one
                 given, "forward" the page before it; past either end the answer
                 has no entries and the position stays.
  viridariduve   {"alive": 2, "interval": 0.05, "start": true, "start_lines": [...],
                 "stamp": true}
  camera_info    {"pan": 16384, "tilt": 32768, "zoom": 32768, "focus": 100,
                 "omit": ["focus"]} answered by /GetCameraInfo.cgi.
Serial-bus commands ("Serial.cgi" writes, "/RS485Cmd.cgi" bodies) are recorded
as {"method": "SERIAL", "path", "device", "channel", "bytes": "<hex>"}.
  faults         [{"path": "Login.cgi", "query": "...", "kind": "drip",
                   "delay": 0.5, "times": 1}, ...]
                 kinds: 401, 404, status (with "code"), drip, no_content_length,
                 odd_content_length, error_answer,
                 close_mid_body, slow, garbage, no_answer, extra_body, huge_head.
"""

import base64
import datetime
import socket
import threading
import time
import urllib.parse

DEFAULT_LOGIN = [
    ("Session-ID", "5A3C9E01"),
    ("Product-ID", "560"),
    ("Product-ID-Minor", "436"),
    ("Product-Name", "DVR-16"),
    ("MAC-Address", "00:0F:7C:12:34:56"),
    ("User-Level", "SUPERVISOR"),
    ("Video-System", "NTSC"),
    ("Life-Time", "INFINITE"),
    ("Stream-Format", "H264"),
    ("Video-NbrOfSources", "16"),
    ("Audio-NbrOfSources", "4"),
    ("Capability", "1,0,8,21"),
    ("Properties-Option", "IVS"),
    ("Device-Title", "Front Gate"),
    ("Firmware-Version", "1.2.3"),
]

DEFAULT_CAPABILITY = [
    ("Product.Type", "DVR"),
    ("Video.Input.Num", "16"),
    ("Video.Stream.Num", "2"),
    ("Video.Output.Num", "1"),
    ("Video.Format", "H.264,MPEG4,MJPEG"),
    ("Video.Format.Default", "H.264"),
    ("Video.Resolution", "CIF,VGA"),
    ("Video.Quality", "BEST,HIGH,NORMAL"),
    ("Audio.Input.Num", "4"),
    ("Audio.Output.Num", "1"),
    ("Audio.Format", "ULAW"),
]

DEFAULT_CONFIG = [
    ("DVR.Misc.Interface.BaudRate", "9600"),
    ("DVR.Misc.Interface.HostID", "1"),
    ("DVR.Misc.VideoSystem", "PAL"),
    ("DVR.Device.CH1.DeviceType", "CAMERA"),
    ("DVR.Device.CH2.DeviceType", "PTZ"),
    ("DVR.Device.CH2.ID", "2"),
    ("DVR.Device.CH2.Protocol", "P-D"),
    ("DVR.Device.CH2.Rate", "2400"),
    ("DVR.Camera.CH1.Title", "Lobby"),
    ("DVR.Camera.CH2.Title", "Yard"),
    ("DVR.Display.FullScrSeqDuration", "5"),
    ("DVR.Display.QuadSeqDuration", "7"),
    ("DVR.Display.DisplayCovert", "NO"),
    ("Video.Number", "2"),
    ("Video.I0.System", "PAL"),
    ("Video.I0.Framerate", "25"),
    ("Video.I0.H264.Resolution", "4CIF"),
    ("Video.I0.H264.Quality", "HIGH"),
    ("Camera.System.ID", "3"),
    ("Camera.System.Title", "Back Door Cam"),
    ("Network.SNTP.GMT", "8"),
    ("Network.SNTP.GMTOffset", "-30"),
    ("Network.SNTP.Method", "MANUAL"),
    ("Network.SNTP.ServerName", "pool.example.org"),
]

UNKNOWN_ACTION = b"-3\nERROR: Unknown action.\n"
OK = b"0\nOK\n"


def serial_bytes(text):
    """The data of a Serial.cgi write: hex numbers separated by blanks ("06 ff c0");
    a run without blanks is read two digits a byte."""
    out = bytearray()
    for token in text.split():
        if len(token) % 2:
            token = "0" + token
        try:
            out += bytes.fromhex(token)
        except ValueError:
            out += token.encode("latin-1")
    return bytes(out)


class Device:
    def __init__(self, sim):
        self.sim = sim
        sc = sim.scenario
        self.users = sc.get("users", {"admin": "1234"})
        self.login = sc.get("login", {})
        self.server_word = sc.get("server_word", "KELMAR")
        self.capability = list(DEFAULT_CAPABILITY)
        self.capability += list(sc.get("capability", {}).items())
        self.config = dict(DEFAULT_CONFIG)
        self.config.update({k: str(v) for k, v in sc.get("config", {}).items()})
        self.lists = sc.get("lists", {})
        self.viridariduve = sc.get("viridariduve", {})
        self.faults = [dict(f) for f in sc.get("faults", [])]
        self.lock = threading.Lock()
        self.search_entries = list(sc.get("search_entries", []))
        self.search_start = 0  # first entry of the page given last
        self.search_size = 0
        # Events pushed through the control path, for the held status streams.
        self.event_cond = threading.Condition(self.lock)
        self.pending_events = []
        self.waiting_streams = 0

    # --- events on demand --------------------------------------------

    def stamped(self, lines):
        """An event's status lines with the device's time in front, as a real
        device stamps every event with its own clock (the one the viewer sets).
        Lines that already say "Time=" keep theirs; a scenario with
        viridariduve "stamp": false sends its events as they are."""
        if self.viridariduve.get("stamp", True) is False:
            return list(lines)
        if any(line.startswith("Time=") for line in lines):
            return list(lines)
        settings = self.sim.state.get("device_settings")
        now = settings.now() if settings else datetime.datetime.utcnow()
        return ["Time=" + now.strftime("%Y/%m/%d %H:%M:%S")] + list(lines)

    def push_event(self, lines):
        with self.event_cond:
            self.pending_events.append(lines)
            self.event_cond.notify_all()

    def wait_for_event(self, path, alive_every, keep_alive):
        """The next pushed event's status lines; None when the peer left.

        A stream counts as waiting from here until it leaves, keep-alives
        included, and says so with a {"method": "HELD", "path"} record: the
        request's own record comes before its first keep-alive, so a test that
        pushed an event on seeing that one could find nobody waiting yet. It
        stops counting with a {"method": "LEFT", "path"} record, with or
        without an event: a peer that went away is seen at the next
        keep-alive, so an event pushed before that may go to it."""
        with self.event_cond:
            self.waiting_streams += 1
        self.sim.record({"method": "HELD", "path": path})
        try:
            while True:
                with self.event_cond:
                    if not self.pending_events:
                        self.event_cond.wait(alive_every)
                    if self.pending_events:
                        return self.pending_events.pop(0)
                if not keep_alive():
                    return None
        finally:
            with self.event_cond:
                self.waiting_streams -= 1
            self.sim.record({"method": "LEFT", "path": path})

    def search_page(self, form):
        """One page of the event list for a search_list query."""
        try:
            size = max(1, int(form.get("list_num", "10")))
        except ValueError:
            size = 10
        command = form.get("command", "latest").lower()
        entries = self.search_entries
        with self.lock:
            if command == "backward":
                start = self.search_start + max(self.search_size, size)
            elif command == "forward":
                start = self.search_start - size
            else:
                start = 0
            if start < 0 or start >= len(entries):
                if command == "latest":
                    self.search_start, self.search_size = 0, 0
                page = []
            else:
                page = entries[start:start + size]
                self.search_start, self.search_size = start, len(page)
        return "".join(line + "\n" for line in page)

    # --- authorization -------------------------------------------------

    def authorized(self, request, form):
        value = request.header("Authorization", "")
        if not value.lower().startswith("basic "):
            return False
        try:
            pair = base64.b64decode(value[6:].strip(), validate=True).decode("latin-1")
        except ValueError:
            return False
        user, sep, password = pair.partition(":")
        if not sep or self.users.get(user) != password:
            return False
        # A login that names the whole account in its query must name the
        # same one as its authorization.
        if "Username" in form and "Password" in form:
            return form["Username"] == user and form["Password"] == password
        return True

    # --- faults -------------------------------------------------------

    def fault_for(self, request):
        with self.lock:
            for fault in self.faults:
                if fault.get("path", "").lower() not in request.path.lower():
                    continue
                text = request.query + "&" + request.body.decode("latin-1")
                if fault.get("query", "") not in text:
                    continue
                times = fault.get("times")
                if times is not None:
                    if times <= 0:
                        continue
                    fault["times"] = times - 1
                return fault
        return None

    # --- answers --------------------------------------------------------

    def head(self, status, reason, length, extra=()):
        lines = ["HTTP/1.1 %d %s" % (status, reason)]
        if self.login.get("banner", True):
            lines.append("Server: %s-DVR/1.0" % self.server_word)
        else:
            lines.append("Server: httpd/2.2")
        lines.append("Content-Type: text/plain")
        lines.extend(extra)
        if length is not None:
            lines.append("Content-Length: %d" % length)
        lines.append("Connection: close")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def answer(self, conn, request, body, status=200, reason="OK"):
        """Sends one answer, bent by the fault the scenario holds for it."""
        fault = self.fault_for(request) or {}
        kind = str(fault.get("kind", ""))
        if kind == "slow":
            time.sleep(float(fault.get("delay", 1.0)))
        if kind == "401":
            body = b"Unauthorized"
            conn.send(self.head(401, "Unauthorized", len(body),
                                ['WWW-Authenticate: Basic realm="device"']) + body)
            return False
        if kind == "404":
            body = b"Not Found"
            conn.send(self.head(404, "Not Found", len(body)) + body)
            return False
        if kind == "status":
            body = b"Status"
            conn.send(self.head(int(fault.get("code", 500)), "Status", len(body)) + body)
            return False
        if kind == "error_answer":
            body = b"-1\nERROR: Refused.\n"
            conn.send(self.head(200, "OK", len(body)) + body)
            return False
        if kind == "garbage":
            conn.send(b"\x00\xff\x13garbage without any head\x80\x81")
            return False
        if kind == "no_answer":
            return False
        if kind == "huge_head":
            # A head that never ends: header lines past any sane buffer.
            conn.send(b"HTTP/1.1 200 OK\r\n" + b"X-Filler: " + b"x" * 60000 + b"\r\n")
            conn.read_until_close()
            return False
        if kind == "no_content_length":
            conn.send(self.head(status, reason, None) + body)
            return False
        if kind == "odd_content_length":
            head = self.head(status, reason, None)
            head = head[:-2] + ("cOnTeNt-LeNgTh \t:   %d  \r\n\r\n" % len(body)).encode()
            conn.send(head + body)
            return False
        if kind == "close_mid_body":
            conn.send(self.head(status, reason, len(body)) + body[: len(body) // 2])
            return False
        if kind == "extra_body":
            conn.send(self.head(status, reason, len(body)) + body + b"EXTRA")
            return False
        if kind == "drip":
            conn.send(self.head(status, reason, len(body)))
            for i in range(len(body)):
                time.sleep(float(fault.get("delay", 0.002)))
                if not conn.send(body[i:i + 1]):
                    break
            return False
        conn.send(self.head(status, reason, len(body)) + body)
        return False

    # --- the login ------------------------------------------------------

    def login_fields(self):
        """The login's key lines as (key, value) pairs, in the order they are sent."""
        fields = list(DEFAULT_LOGIN)
        for key, value in self.login.get("fields", {}).items():
            fields = [(k, v) for k, v in fields if k != key] + [(key, str(value))]
        omit = set(self.login.get("omit", []))
        return [(k, v) for k, v in fields if k not in omit]

    def login_body(self):
        fields = self.login_fields()
        if self.login.get("legacy", False):
            return ";".join("%s=%s" % kv for kv in fields).encode("latin-1")
        text = "".join("%s=%s\n" % kv for kv in fields)
        head = "0\nOK\n" if self.login.get("status_head", True) else ""
        return (head + text).encode("latin-1")

    # --- serial bus and camera position ---------------------------------------

    def record_serial(self, request, device, channel, data):
        self.sim.record({"method": "SERIAL", "path": request.path, "device": device,
                         "channel": str(channel), "bytes": data.hex()})

    def camera_info_body(self):
        info = self.sim.scenario.get("camera_info", {})
        omit = set(info.get("omit", []))
        items = []
        for key in ("pan", "tilt", "zoom", "focus"):
            if key not in omit:
                items.append("Location-%s=%d" % (key.capitalize(), int(info.get(key, 0))))
        return (";".join(items) + ";").encode("latin-1")

    # --- CGI requests -----------------------------------------------------

    def lines(self, pairs):
        return "".join("%s=%s\n" % (k, v) for k, v in pairs).encode("latin-1")

    def config_get(self, category):
        if category in ("*", ""):
            pairs = list(self.config.items())
        else:
            prefix = category[:-1] if category.endswith("*") else category
            pairs = [(k, v) for k, v in self.config.items() if k.startswith(prefix)]
        return OK + self.lines(pairs)

    def cgi(self, conn, request, name, form):
        action = form.get("action", "")
        if name == "machine.cgi":
            if action == "get_capability":
                return self.answer(conn, request, OK + self.lines(self.capability))
        elif name == "config.cgi":
            if action == "get":
                return self.answer(conn, request, self.config_get(form.get("category", "*")))
            if action == "set":
                with self.lock:
                    for k, v in form.items():
                        if k != "action":
                            self.config[k] = v
                return self.answer(conn, request, OK)
        elif name == "time.cgi":
            if action == "set":
                return self.answer(conn, request, OK)
            if action == "get":
                return self.answer(conn, request, OK + b"Time=2026/12/16 22:00:00\n")
        elif name == "image.cgi":
            if action == "get":
                pairs = [(k, v) for k, v in self.config.items() if k.startswith("Image.")]
                return self.answer(conn, request, OK + self.lines(pairs))
            if action == "set":
                return self.answer(conn, request, OK)
        elif name == "serial.cgi":
            if action == "write" and "data" in form:
                self.record_serial(request, form.get("device", ""), form.get("channel", ""),
                                   serial_bytes(form["data"]))
            if action in ("write", "send", "set", "key", ""):
                return self.answer(conn, request, OK)
        elif name == "audio.cgi":
            if action == "transmit":
                return self.talk_back(conn, request)
        elif name == "networkbk.cgi":
            if action == "query":
                kind = form.get("type", "")
                if kind == "search_list" and self.search_entries:
                    text = self.search_page(form)
                    return self.answer(conn, request, OK + text.encode("latin-1"))
                if kind in ("search_list", "event_log"):
                    text = self.lists.get(kind, "Count=0\n")
                    return self.answer(conn, request, OK + text.encode("latin-1"))
            if action == "download":
                conn.send(self.head(200, "OK", 4) + OK[:4] + b"\x00\x00\x01\xb6")
                conn.read_until_close()
                return False
        elif name == "viridariduve.cgi":
            return self.status_stream(conn, request)
        elif name == "login.cgi":
            return self.answer(conn, request, self.login_body())
        return self.answer(conn, request, UNKNOWN_ACTION)

    def talk_back(self, conn, request):
        """The audio connection: every piece received is recorded as it comes
        ({"method": "TALK", "bytes": hex}), the whole as one "STREAM" record when
        the connection closes."""
        if any(f.get("path", "").lower() in request.path.lower() for f in self.faults):
            return self.answer(conn, request, OK)
        conn.send(self.head(200, "OK", len(OK)) + OK)
        data = conn.buffer
        conn.buffer = b""
        if data:
            self.sim.record({"method": "TALK", "path": request.path, "bytes": data.hex()})
        idle = float(self.sim.scenario.get("talk_idle", 30.0))
        while True:
            conn.sock.settimeout(idle)
            try:
                piece = conn.sock.recv(65536)
            except (socket.timeout, OSError):
                break
            if not piece:
                break
            data += piece
            self.sim.record({"method": "TALK", "path": request.path, "bytes": piece.hex()})
        self.sim.record({"method": "STREAM", "path": request.path,
                         "body": data.decode("latin-1")})
        return False

    def status_stream(self, conn, request):
        """Parts of text, each after a head with its Content-Length; the reply
        head is the first part's head. Keys of the "viridariduve" scenario:
          alive        keep-alive parts before anything else (-1: without end)
          interval     seconds between parts
          start        send the go-live part after the keep-alives
          start_head   its first two lines (default ["0", "OK"])
          start_lines  its status lines (default ["Event=Alarm"])
          stamp        false: events go without the device's time (see stamped)
          lower_case   write the header name in lower case
          split        send every part in pieces of this many bytes
          bad_part     "no_length" (a head without Content-Length) or "oversize"
                       (a Content-Length past any receive area), after the keep-alives
          after        "hold" (default: keep the connection), "close", or "alive"
                       (keep-alive parts again, every interval, until the viewer
                       closes the connection)
          on_demand    instead of "start": hold the stream with a keep-alive every
                       "alive_every" seconds (default 1) until an event is pushed
                       through the control path (see event_control), then send it
                       as the go-live part
        """
        if any(f.get("path", "").lower() in request.path.lower() for f in self.faults):
            return self.answer(conn, request, OK)
        cfg = self.viridariduve
        name = "content-length" if cfg.get("lower_case") else "Content-Length"
        alive = b"0\nOK\nViridAriduve=Alive\n"
        interval = float(cfg.get("interval", 0.05))
        split = int(cfg.get("split", 0))

        def send(data):
            if split <= 0:
                return conn.send(data)
            for i in range(0, len(data), split):
                if not conn.send(data[i:i + split]):
                    return False
                time.sleep(0.002)
            return True

        def part(text, first):
            if first:
                head = self.head(200, "OK", None)[:-2]
                head += ("%s: %d\r\n\r\n" % (name, len(text))).encode("latin-1")
            else:
                head = ("%s: %d\r\n\r\n" % (name, len(text))).encode("latin-1")
            return send(head + text)

        first = True
        count = int(cfg.get("alive", 1))
        sent = 0
        while count < 0 or sent < count:
            if not part(alive, first):
                return False
            first = False
            sent += 1
            time.sleep(interval)
        bad = cfg.get("bad_part")
        if bad == "no_length":
            send(b"X-Note: none\r\n\r\n" + alive)
        elif bad == "oversize":
            send(("%s: %d\r\n\r\n" % (name, 1 << 20)).encode("latin-1") + alive)
        if cfg.get("on_demand", False):
            lines = self.wait_for_event(request.path, float(cfg.get("alive_every", 1.0)),
                                        lambda: part(alive, False))
            if lines is None:
                return False
            text = "0\nOK\nViridAriduve=Start\n" + "".join(l + "\n" for l in lines)
            part(text.encode("utf-8"), first)
        elif cfg.get("start", False):
            head_lines = cfg.get("start_head", ["0", "OK"])
            lines = self.stamped(cfg.get("start_lines", ["Event=Alarm"]))
            text = "".join(l + "\n" for l in head_lines) + "ViridAriduve=Start\n"
            text += "".join(l + "\n" for l in lines)
            part(text.encode("utf-8"), first)
        after = cfg.get("after", "hold")
        if after == "alive":
            while part(alive, False):
                time.sleep(interval)
        elif after == "hold":
            conn.read_until_close()
        return False

    # --- dispatch -------------------------------------------------------

    def handle(self, conn, request):
        self.sim.record(request.record())
        form = dict(urllib.parse.parse_qsl(request.query, keep_blank_values=True))
        if request.method == "POST":
            body_form = urllib.parse.parse_qsl(request.body.decode("latin-1"),
                                               keep_blank_values=True)
            form.update(dict(body_form))
        name = request.path.rsplit("/", 1)[-1].lower()
        if request.method == "GET" and name in ("rebootserver.cgi", "reboot.cgi"):
            return False  # the device restarts without answering
        if not self.authorized(request, form):
            body = b"Unauthorized"
            conn.send(self.head(401, "Unauthorized", len(body),
                                ['WWW-Authenticate: Basic realm="device"']) + body)
            return False
        if request.method == "GET":
            if name == "login.cgi":
                return self.answer(conn, request, self.login_body())
            if name == "rs485cmd.cgi":
                # The serial packet travels as the body; the query names the target.
                self.record_serial(request, form.get("MASTER", ""), form.get("CH", ""),
                                   request.body)
                return self.answer(conn, request, OK)
            if name == "getcamerainfo.cgi":
                return self.answer(conn, request, self.camera_info_body())
            if name == "setcamerainfo.cgi":
                return self.answer(conn, request, OK)
            return self.answer(conn, request, b"Not Found", 404, "Not Found")
        if request.method == "POST":
            return self.cgi(conn, request, name, form)
        return self.answer(conn, request, b"", 405, "Method Not Allowed")


def register(sim):
    device = Device(sim)
    sim.state["cgi_device"] = device
    sim.register_method("GET", device.handle)
    sim.register_method("POST", device.handle)
