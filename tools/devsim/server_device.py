"""A family-1 video server (device types 1 and 4-6): its encoder configuration
(the INF and PENTA records of GetSysCfg.cgi, PENTA stored by SetSysCfg.cgi), the
stream request with the session identifier, media on a stream port of its own
over TCP or UDP (MPEG-4 or JPEG from the ffmpeg command line, IMA ADPCM audio),
and the keep-alive and close datagrams on the UDP side of the main port.

It is switched on by the scenario key "server"; the generic /Login.cgi stays with
cgi_device.py (give it the server's Product-ID: 842, 5719, 5789 or 5739). Keys of
"server", all optional:
  session          the session identifier (default: the login's Session-ID)
  (GetSysCfg answers any other record with what SetSysCfg stored, else zeros
  of the asked size; GetCameraCfg answers zeros of the asked size)
  maker            the maker word of the INF record (default: cgi_device's)
  video_system     "NTSC" (default) or "PAL": the main height of the PENTA record
  penta_profile    PENTA byte 8 (default 2; the viewer refuses a value above 4)
  field_mode       FIELD-MODE of the stream answer (default 0: whole frames)
  extra_operation  EXTRAOPERATION-MODE (default 1: no extra operation)
  picture_info     true: every frame start carries 72 bytes of picture information
  fps              video frames per second (default 25)
  omit             keys left out of the stream-request answer
  faults           [{"kind": K, "after": N}, ...] (N counts video frames)
      wrong_size       the PENTA record answered one byte short
      long_answer      the PENTA record answered with 32 bytes more than it has
      lying_length     the packet after N frames announces 15365 bytes
      huge_frame       the frame after N announces 4 MiB less one byte (the most the
                       22-bit length holds), more than any frame area
      silence          media stops after N frames; the connection stays
      close_mid_frame  the connection closes inside frame N

The frame's length is written at bytes 24-26 of its program-stream head, in the
22-bit coding of the time fields beside it (bit 3 of the middle byte a marker),
and counts the whole frame: the 32-byte head (104 with picture information)
and the coded picture after it.

Datagrams on the main port are recorded as {"method": "DATAGRAM", "body": text};
stream requests as {"method": "STREAM", "path": "tcp"|"udp", "body": text}.
"""

import socket
import struct
import threading
import time
import urllib.parse

import rtsp_media as media

SESSION = "5A3C9E01"
INF_SIZE = 56
PENTA_SIZE = 168
NTP_1970 = 2208988800
PAYLOAD_CHUNK = 1400  # even, so the word swap lines up; below a datagram's 2000
AUDIO_SAMPLES = 512   # 256 ADPCM bytes, 64 ms

IMA_STEPS = [
    7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66,
    73, 80, 88, 97, 107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408,
    449, 494, 544, 598, 658, 724, 796, 876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066,
    2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428, 4871, 5358, 5894, 6484, 7132, 7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794,
    32767]
IMA_INDEX = [-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8]


def put22(value):
    """The 22-bit coding of the head's time and length fields."""
    return bytes([(value >> 15) & 0x7F, (((value >> 11) & 0x0F) << 4) | 0x08 | ((value >> 8) & 0x07),
                  value & 0xFF])


def pts_bytes(pts):
    return bytes([0x21 | ((pts >> 29) & 0x0E), (pts >> 22) & 0xFF, 0x01 | ((pts >> 14) & 0xFE),
                  (pts >> 7) & 0xFF, 0x01 | ((pts << 1) & 0xFE)])


def pack_date(t):
    return ((t.tm_year - 2000) << 26) | (t.tm_mon << 22) | (t.tm_mday << 17) | \
        (t.tm_hour << 12) | (t.tm_min << 6) | t.tm_sec


def frame_bytes(stream_id, pts, body, info=False, length=None):
    head = bytearray(104 if info else 32)
    head[0:4] = b"\x00\x00\x01" + bytes([stream_id])
    head[6] = 0x80
    head[7] = 0x80  # a PTS follows
    head[8] = 5
    head[9:14] = pts_bytes(pts)
    head[28:32] = struct.pack(">I", pack_date(time.gmtime()))
    if info:
        head[20] = 0x53
        head[32:104] = (b"PICTURE-INFO " * 6)[:72]
    frame = bytearray(head) + body
    frame[24:27] = put22(len(frame) if length is None else length)
    return bytes(frame)


def swap_words(data):
    b = bytearray(data)
    b[0:len(b) // 2 * 2:2], b[1:len(b) // 2 * 2:2] = b[1:len(b) // 2 * 2:2], b[0:len(b) // 2 * 2:2]
    return bytes(b)


def packet(seq, group, payload, length=None):
    flags = 0x0010 | 0x0040
    body = bytes([(group & 0x0F) << 4, 0]) + struct.pack("<HHI", flags, seq & 0xFFFF,
                                                         int(time.time()) + NTP_1970)
    body += swap_words(payload)
    return struct.pack("<HH", 1, (4 + len(body)) if length is None else length) + body


def ima_encode(samples, predictor, index):
    """IMA ADPCM as the viewer decodes it (diff = step x (2m + 1) / 8), codes
    packed low nibble first. Returns (bytes, predictor, index)."""
    codes = []
    for s in samples:
        step = IMA_STEPS[index]
        diff = s - predictor
        sign = 8 if diff < 0 else 0
        target = abs(diff)
        m = min(range(8), key=lambda k: abs(target - step * (2 * k + 1) // 8))
        d = step * (2 * m + 1) // 8
        predictor = max(-32768, min(32767, predictor - d if sign else predictor + d))
        code = sign | m
        index = max(0, min(88, index + IMA_INDEX[code]))
        codes.append(code)
    out = bytes((codes[i] | (codes[i + 1] << 4)) for i in range(0, len(codes) - 1, 2))
    return out, predictor, index


class Server:
    def __init__(self, sim, cfg):
        self.sim = sim
        self.cfg = cfg
        device = sim.state.get("cgi_device")
        login = sim.scenario.get("login", {}).get("fields", {})
        self.session = str(cfg.get("session", login.get("Session-ID", SESSION)))
        self.maker = str(cfg.get("maker", device.server_word if device else "KELMAR"))
        pal = str(cfg.get("video_system", "NTSC")).upper() == "PAL"
        self.penta = bytearray(PENTA_SIZE)
        self.penta[8] = int(cfg.get("penta_profile", 2))
        self.penta[15], self.penta[16] = 22, 18 if pal else 15
        self.penta[95], self.penta[96] = 22, 18 if pal else 15
        self.pal = pal
        self.faults = {f["kind"]: int(f.get("after", 0)) for f in cfg.get("faults", [])}
        self.lock = threading.Lock()
        self.closed_sessions = set()
        self.records = {}  # option -> the bytes a SetSysCfg stored
        self.stream_port = 0
        self.handlers = {
            "/getsyscfg.cgi": self.get_config,
            "/setsyscfg.cgi": self.set_config,
            "/getcameracfg.cgi": self.get_camera,
            "/setcameracfg.cgi": self.plain,
            "/getonlineuser.cgi": self.online_users,
            "/requeststream.cgi": self.request_stream,
        }

    # --- HTTP ---------------------------------------------------------------

    def matches(self, request):
        return request.path.lower() in self.handlers

    def answer(self, conn, body, status=200, reason="OK"):
        head = ("HTTP/1.1 %d %s\r\nServer: httpd\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                % (status, reason, len(body)))
        conn.send(head.encode("latin-1") + body)
        return False

    def handle(self, conn, request):
        self.sim.record(request.record())
        device = self.sim.state.get("cgi_device")
        if device is not None and not device.authorized(request, {}):
            return self.answer(conn, b"Unauthorized", 401, "Unauthorized")
        form = dict(urllib.parse.parse_qsl(request.query, keep_blank_values=True))
        if form.get("SessionID") != self.session:
            return self.answer(conn, b"ERROR: session", 403, "Forbidden")
        return self.handlers[request.path.lower()](conn, request, form)

    def get_config(self, conn, request, form):
        option = form.get("Option", "")
        if option == "INF":
            inf = bytearray(INF_SIZE)
            word = self.maker.encode("latin-1")[:INF_SIZE - 5]
            inf[4:4 + len(word)] = word
            return self.answer(conn, bytes(inf))
        if option == "PENTA":
            with self.lock:
                body = bytes(self.penta)
            if "wrong_size" in self.faults:
                body = body[:-1]
            if "long_answer" in self.faults:
                body = body + bytes(range(1, 33))
            return self.answer(conn, body)
        with self.lock:
            stored = self.records.get(option)
        if stored is not None:
            return self.answer(conn, stored)
        return self.answer(conn, bytes(min(int(form.get("Size", "0") or 0), 65536)))

    def set_config(self, conn, request, form):
        option = form.get("Option", "")
        if option == "PENTA":
            if len(request.body) != PENTA_SIZE:
                return self.answer(conn, b"ERROR: size", 400, "Bad Request")
            with self.lock:
                self.penta[:] = request.body
        elif option != "INF":
            with self.lock:
                self.records[option] = bytes(request.body)
        return self.answer(conn, b"")

    def get_camera(self, conn, request, form):
        return self.answer(conn, bytes(min(int(form.get("Size", "0") or 0), 65536)))

    def plain(self, conn, request, form):
        return self.answer(conn, b"")

    def online_users(self, conn, request, form):
        return self.answer(conn, b"admin\0")

    def sizes(self):
        with self.lock:
            p = bytes(self.penta)
        return (p[15] * 16, p[16] * 16), (p[95] * 16, p[96] * 16)

    def request_stream(self, conn, request, form):
        (mw, mh), (jw, jh) = self.sizes()
        items = [("USER-LEVEL", 60), ("LIFE-TIME", 0), ("DEVICE-ID0", 1), ("DEVICE-TYPE0", 11),
                 ("BAUD-RATE0", 9600), ("FIELD-MODE", self.cfg.get("field_mode", 0)),
                 ("MPEG4-WIDTH", mw), ("MPEG4-HEIGHT", mh), ("MPEG4-QP", 5),
                 ("JPEG-WIDTH", jw), ("JPEG-HEIGHT", jh), ("JPEG-Q", 50),
                 ("STREAM-PORT", self.stream_port),
                 ("EXTRAOPERATION-MODE", self.cfg.get("extra_operation", 1)),
                 ("VIDEO-FORMAT", "PAL" if self.pal else "NTSC")]
        omit = set(self.cfg.get("omit", []))
        text = "".join("%s=%s;" % (k, v) for k, v in items if k not in omit)
        return self.answer(conn, text.encode("latin-1"))

    # --- ports of its own ---------------------------------------------------------

    def start(self, port):
        control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        control.bind(("127.0.0.1", port))
        threading.Thread(target=self.control_loop, args=(control,), daemon=True).start()
        # TCP and UDP on one stream port number.
        for _ in range(50):
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(("127.0.0.1", 0))
            number = listener.getsockname()[1]
            datagrams = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                datagrams.bind(("127.0.0.1", number))
            except OSError:
                listener.close()
                datagrams.close()
                continue
            listener.listen(16)
            self.stream_port = number
            threading.Thread(target=self.accept_loop, args=(listener,), daemon=True).start()
            threading.Thread(target=self.datagram_loop, args=(datagrams,), daemon=True).start()
            return
        raise RuntimeError("no stream port")

    def control_loop(self, sock):
        while True:
            data, _ = sock.recvfrom(4096)
            text = data.decode("latin-1")
            self.sim.record({"method": "DATAGRAM", "path": "control", "body": text})
            if "Connection: Close" in text:
                with self.lock:
                    self.closed_sessions.add(self.session_of(text))

    @staticmethod
    def session_of(text):
        for line in text.split("\r\n"):
            if line.startswith("Session: "):
                return line[len("Session: "):]
        return None

    @staticmethod
    def commands(text):
        return [line[len("Command: "):] for line in text.split("\r\n") if line.startswith("Command: ")]

    def accept_loop(self, listener):
        while True:
            sock, _ = listener.accept()
            threading.Thread(target=self.serve_tcp, args=(sock,), daemon=True).start()

    def serve_tcp(self, sock):
        data = b""
        try:
            sock.settimeout(5.0)
            while b"\r\n\r\n" not in data:
                more = sock.recv(4096)
                if not more:
                    return
                data += more
            head, _, body = data.partition(b"\r\n\r\n")
            length = 0
            for line in head.decode("latin-1").split("\r\n"):
                if line.lower().startswith("content-length:"):
                    length = int(line.split(":", 1)[1])
            while len(body) < length:
                more = sock.recv(4096)
                if not more:
                    return
                body += more
            text = (head + b"\r\n\r\n" + body).decode("latin-1")
            self.sim.record({"method": "STREAM", "path": "tcp", "body": text})
            sock.settimeout(None)

            def send(chunk):
                try:
                    sock.sendall(chunk)
                    return True
                except OSError:
                    return False
            self.stream(text, send, close=sock.close)
            # Silence: the connection stays until the viewer goes.
            try:
                while sock.recv(4096):
                    pass
            except OSError:
                pass
        finally:
            sock.close()

    def datagram_loop(self, sock):
        while True:
            data, peer = sock.recvfrom(4096)
            text = data.decode("latin-1")
            self.sim.record({"method": "STREAM", "path": "udp", "body": text})

            def send(chunk, peer=peer):
                try:
                    sock.sendto(chunk, peer)
                    return True
                except OSError:
                    return False
            threading.Thread(target=self.stream, args=(text, send), daemon=True).start()

    # --- media ----------------------------------------------------------------

    def stream(self, text, send, close=None):
        session = self.session_of(text)
        commands = self.commands(text)
        if session != self.session or "Start Play" not in commands:
            return
        if "Audio" in commands:
            self.audio(session, send)
        elif "Mpeg4" in commands or "Jpeg" in commands:
            self.video(session, "Mpeg4" in commands, send, close)

    def ended(self, session):
        with self.lock:
            return session in self.closed_sessions

    def video(self, session, mpeg4, send, close):
        (mw, mh), (jw, jh) = self.sizes()
        fps = float(self.cfg.get("fps", 25))
        if mpeg4:
            config, frames = media.mpeg4_frames(mw, mh, fps=25, frames=50, gop=25)
            vo = config.find(b"\x00\x00\x01\x00")
            header = config[vo:] if vo >= 0 else config
            # Key frames begin at the video object start code, as the server's do.
            pictures = [(header + f[len(config):]) if f.startswith(config) else f for f in frames]
            keys = [f.startswith(header) for f in pictures]
            stream_id = 0xE0
        else:
            pictures = media.jpeg_frames(jw, jh, fps=25, frames=25, quality=10)
            keys = [False] * len(pictures)
            stream_id = 0xD0
        info = bool(self.cfg.get("picture_info", False))
        seq, group, n = 0, 0, 0
        start = time.time()
        while not self.ended(session):
            if "silence" in self.faults and n >= self.faults["silence"]:
                return
            i = n % len(pictures)
            if mpeg4 and keys[i]:
                group = group % 15 + 1
            length = 0x3FFFFF if "huge_frame" in self.faults and n >= self.faults["huge_frame"] else None
            frame = frame_bytes(stream_id, n * 3600, pictures[i], info, length)
            chunks = [frame[at:at + PAYLOAD_CHUNK] for at in range(0, len(frame), PAYLOAD_CHUNK)]
            for k, chunk in enumerate(chunks):
                wire = packet(seq, group if mpeg4 else 0, chunk)
                if "lying_length" in self.faults and n >= self.faults["lying_length"]:
                    wire = packet(seq, group, chunk, length=15365)
                seq += 1
                if "close_mid_frame" in self.faults and n >= self.faults["close_mid_frame"] and \
                        k == len(chunks) // 2:
                    send(wire[:len(wire) // 2])
                    if close:
                        close()
                    return
                if not send(wire):
                    return
            n += 1
            delay = start + n / fps - time.time()
            if delay > 0:
                time.sleep(delay)

    def audio(self, session, send):
        pcm = media.pcm16_samples(2)
        samples = struct.unpack("<%dh" % (len(pcm) // 2), pcm)
        predictor, index, seq, n = 0, 0, 0, 0
        start = time.time()
        while not self.ended(session):
            if "silence" in self.faults:
                return
            at = (n * AUDIO_SAMPLES) % (len(samples) - AUDIO_SAMPLES)
            state = struct.pack("<hBB", predictor, index, 0)
            codes, predictor, index = ima_encode(samples[at:at + AUDIO_SAMPLES], predictor, index)
            head = bytearray(frame_bytes(0xC0, n * AUDIO_SAMPLES * 90 // 8, b"\0" * 32))
            head[60:64] = state
            frame = bytearray(head) + codes
            frame[24:27] = put22(len(frame))
            if not send(packet(seq, 0, bytes(frame))):
                return
            seq += 1
            n += 1
            delay = start + n * AUDIO_SAMPLES / 8000.0 - time.time()
            if delay > 0:
                time.sleep(delay)


def register(sim):
    cfg = sim.scenario.get("server")
    if cfg is None:
        return
    server = Server(sim, cfg)
    sim.state["server"] = server
    sim.register_path(server.matches, server.handle)
    sim.on_start(server.start)
