"""A family-3 binary device (device types 3 and 10-13) on the simulator's port:
96-byte requests instead of HTTP, answered with binary replies (a 14-byte head:
"QMX847B", a zero byte, an i16 status, two unused bytes and the u16 body
length), and a stream of JPEG pictures, each behind a 32-byte header, on the
connection that asked for it.

It is switched on by the scenario key "binary". Devices of types 10-13 also take
the generic /Login.cgi, which stays with cgi_device.py (give it Product-ID 863Z,
869Z, 864Z or 862Z). The account of the binary login is checked against
cgi_device's users. Keys of "binary", all optional:
  token          the 15-character session token (default "TOKEN0123456789")
  user_level     the level the login answer gives (default 60)
  serial         [device type, address] of the attached serial device ([12, 1])
  video_system   "N" (default) or "P", the last byte of the login answer
  lifetime       minutes, -1 for none (default -1)
  size           [width, height] of the pictures (default [320, 240])
  fps            pictures per second (default 15)
  picture        the three picture values a type-12 query answers ([0, 96, 127])
  faults         [{"kind": K, "after": N}, ...] (N counts pictures)
      short_answer     a login answer too short to hold its fields
      refuse           the login answered with status -1
      lying_length     the picture after N announces 20000 bytes
      wrap_length      the picture after N announces 65530 bytes (its record
                       length wraps below its header)
      no_markers       the picture after N has no "****" in front
      silence          pictures stop after N; the connection stays
      close_mid_frame  the connection closes inside picture N

Every request is recorded as {"method": "BINARY", "path": "<type>", "query": the
token, "body": the parameter bytes as latin-1}.
"""

import struct
import threading
import time

import rtsp_media as media

MAGIC = b"QMX847B-CMD\0"
REPLY = b"QMX847B\0"
REQUEST = 96
SCRAMBLE_KEY = 0x47
TOKEN = "TOKEN0123456789"


class BinaryDevice:
    def __init__(self, sim, cfg):
        self.sim = sim
        self.cfg = cfg
        self.token = str(cfg.get("token", TOKEN))[:15].encode("latin-1").ljust(15, b"0")
        self.faults = {f["kind"]: int(f.get("after", 0)) for f in cfg.get("faults", [])}
        self.picture = bytearray(cfg.get("picture", [0, 96, 127]))
        self.lock = threading.Lock()

    @staticmethod
    def claims(first):
        return first[:len(MAGIC)] == MAGIC[:len(first)] and len(first) >= 11

    def reply(self, conn, body=b"", status=0):
        conn.send(REPLY + struct.pack("<hHH", status, 0, len(body)) + body)

    def serve(self, conn):
        request = conn.read_exact(REQUEST)
        if len(request) != REQUEST or request[:12] != MAGIC:
            return
        kind = struct.unpack("<I", request[12:16])[0]
        token = request[16:32]
        params = request[32:96]
        self.sim.record({"method": "BINARY", "path": str(kind),
                         "query": token.rstrip(b"\0").decode("latin-1"),
                         "body": params.decode("latin-1")})
        if kind == 0:
            return self.login(conn, params)
        if token[:15] != self.token:
            return self.reply(conn, status=-1)
        if kind == 1:
            return self.stream(conn)
        if kind == 5:
            with self.lock:
                self.picture[:] = bytes([params[0], params[1], params[2]])
            return self.reply(conn)
        if kind == 12:
            with self.lock:
                return self.reply(conn, bytes(self.picture))
        if kind == 6:
            text = b"MODEL=863Z;VERSION=1.2;"
            return self.reply(conn, bytes(b ^ SCRAMBLE_KEY for b in text))
        return self.reply(conn)

    def login(self, conn, params):
        text = params.split(b"\0", 1)[0].decode("latin-1")
        fields = text.split(";")
        device = self.sim.state.get("cgi_device")
        users = device.users if device else {"admin": "1234"}
        if len(fields) < 3 or users.get(fields[1]) != fields[2] or "refuse" in self.faults:
            return self.reply(conn, status=-1)
        serial = self.cfg.get("serial", [12, 1])
        answer = self.token + b"\0"
        answer += ("%d;%d;0;%d;0;TYPE=3;" % (self.cfg.get("user_level", 60), serial[0],
                                              serial[1])).encode("latin-1") + b"\0"
        tail = bytearray(28)
        tail[0:7] = b"TAIL-7B"
        tail[8:12] = struct.pack("<i", int(self.cfg.get("lifetime", -1)))
        tail[17], tail[18], tail[20] = 1, 2, 3
        tail[27] = ord(str(self.cfg.get("video_system", "N"))[0])
        answer += bytes(tail)
        if "short_answer" in self.faults:
            answer = answer[:30]
        return self.reply(conn, answer)

    def stream(self, conn):
        width, height = self.cfg.get("size", [320, 240])
        pictures = media.jpeg_frames(width, height, fps=25, frames=25, quality=10)
        fps = float(self.cfg.get("fps", 15))
        n = 0
        start = time.time()
        while True:
            if "silence" in self.faults and n >= self.faults["silence"]:
                conn.read_until_close()
                return
            jpeg = pictures[n % len(pictures)]
            length = len(jpeg)
            if "lying_length" in self.faults and n >= self.faults["lying_length"]:
                length = 20000
            if "wrap_length" in self.faults and n >= self.faults["wrap_length"]:
                length = 65530
            stars = b"****"
            if "no_markers" in self.faults and n >= self.faults["no_markers"]:
                stars = b"----"
            head = stars + struct.pack("<HHHH", length & 0xFFFF, n & 0xFF, height, width)
            head += bytes(range(0xA0, 0xB0)) + struct.pack("<HBB", 0x12, 0, 2)
            record = head + jpeg
            if "close_mid_frame" in self.faults and n >= self.faults["close_mid_frame"]:
                conn.send(record[:len(record) // 2])
                return
            if not conn.send(record):
                return
            n += 1
            delay = start + n / fps - time.time()
            if delay > 0:
                time.sleep(delay)


def register(sim):
    cfg = sim.scenario.get("binary")
    if cfg is None:
        return
    device = BinaryDevice(sim, cfg)
    sim.state["binary"] = device
    sim.register_raw(device.claims, device.serve)
