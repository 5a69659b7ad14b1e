"""The RTSP side of a current-family device, on the same port as its HTTP side:
OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, SET_PARAMETER (video_ch,
audio_ch) and TEARDOWN, with RTP interleaved in the connection or over UDP.
Every packet carries the stream information items in its header extension
(picture 0x0F00, time 0x0F01 with microseconds, event text 0x0F02, channel list
0x0F0F). The time is the device's clock, which Time.cgi sets: setting it moves
the stream's times as a real device's.

URLs: /live/<video>[_<audio>][/chN] and /live/<audio>[/chN], where video is
h264, h.264, mpeg4, m.peg4 or mjpeg and audio is ulaw or g723 (both sent as PCMU).

Scenario key "rtsp" (all optional):
  width, height, fps     picture size and rate (default 320 x 240 at 25)
  auth                   "none" (default), "basic" or "digest" (the "users" of
                         the scenario)
  jpeg_tables            true: JPEG quantisation tables in band (default); false:
                         Q 50 without tables
  aggregate              true: H.264 parameter sets in one STAP-A (default)
  noise, h264_kbps       H.264 source grain (0-100) and capped bit rate in kbit/s
                         (default 0, 0: a still picture at the encoder's own rate)
  h264_slices            slices to an H.264 picture (default 1)
  mtu                    largest RTP payload (default 1400)
  events                 the event text of item 0x0F02
                         (default "MOTION:0000000000000000;ALARM:0000000000000000")
  extension              false: packets without the header extension
  time_item              false: the extension without the time item 0x0F01, so
                         receivers take frame times from the RTP clock
  session_timeout        seconds announced in the Session header (default 60)
  faults                 [{"kind": K, "after": frames}, ...] with K one of
      silence   stop sending media, keep the connection
      close     close the connection
      version   one packet with RTP version 1
      padding   one packet with the padding bit
      gap       skip one sequence number inside the first frame of several
                packets at or after `after`
      oversize  one H.264 frame of 0x301000 bytes (past the 3 MiB frame area) without a marker
      wide      picture items say 1920 x 1080 from then on
      refuse_setparam   SET_PARAMETER answered 451
      slow_setparam     SET_PARAMETER requests after the first `after` (default
                1) answered only after `seconds` (default 30), media going on
"""

import base64
import hashlib
import os
import re
import socket
import struct
import threading
import time

import rtsp_media as media

VIDEO_CODECS = {"h264": "h264", "h.264": "h264", "mpeg4": "mpeg4", "m.peg4": "mpeg4", "mjpeg": "mjpeg"}
AUDIO_CODECS = ("ulaw", "g723")
URL_RE = re.compile(r"^/live/([a-z0-9.]+?)(?:_(ulaw|g723))?(?:/ch(\d+))?/?(?:trackID=(\d))?$")
PT = {"h264": 96, "mpeg4": 96, "mjpeg": 26}


def parse_stream(path):
    """(video codec or None, audio flag, channel) for a stream path, or None."""
    path = re.sub(r"^rtsp://[^/]*", "", path)
    m = URL_RE.match(path)
    if not m:
        return None
    first, audio, channel = m.group(1), m.group(2), m.group(3)
    if first in AUDIO_CODECS and not audio:
        return None, True, int(channel or 1)
    if first not in VIDEO_CODECS:
        return None
    return VIDEO_CODECS[first], bool(audio), int(channel or 1)


def base_path(path):
    path = re.sub(r"^rtsp://[^/]*", "", path)
    return re.sub(r"/trackID=\d$", "", path.rstrip("/"))


class Session:
    def __init__(self, device, conn, stream_path, video, audio, channel):
        self.device = device
        self.conn = conn
        self.id = "%08X" % int.from_bytes(os.urandom(4), "big")
        self.path = stream_path
        self.video = video
        self.audio = audio
        self.channel = channel
        self.audio_channel = 1
        self.tracks = {}  # "video"/"audio" -> ("tcp", channel) or ("udp", (host, port))
        self.stop = threading.Event()
        self.thread = None
        self.udp = None
        self.wide = False
        self.setparams = 0


class RtspDevice:
    def __init__(self, sim):
        self.sim = sim
        sc = sim.scenario.get("rtsp", {})
        self.sc = sc
        self.width = int(sc.get("width", 320))
        self.height = int(sc.get("height", 240))
        self.fps = int(sc.get("fps", 25))
        self.auth = sc.get("auth", "none")
        self.users = sim.scenario.get("users", {"admin": "1234"})
        self.mtu = int(sc.get("mtu", 1400))
        self.events = sc.get("events", "MOTION:0000000000000000;ALARM:0000000000000000")
        self.faults = [dict(f) for f in sc.get("faults", [])]
        self.nonce = hashlib.md5(os.urandom(8)).hexdigest()
        self.realm = "device"

    # --- requests -------------------------------------------------------

    def reply(self, conn, request, status, reason, headers=(), body=b""):
        lines = ["RTSP/1.0 %d %s" % (status, reason), "CSeq: %s" % request.header("CSeq", "0")]
        lines += list(headers)
        if body:
            lines.append("Content-Length: %d" % len(body))
        data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body
        with conn.rtsp_lock:
            return conn.send(data)

    def authorized(self, request):
        if self.auth == "none":
            return True
        value = request.header("Authorization", "")
        if self.auth == "basic" and value.lower().startswith("basic "):
            try:
                user, _, password = base64.b64decode(value[6:].strip()).decode("latin-1").partition(":")
            except ValueError:
                return False
            return self.users.get(user) == password
        if self.auth == "digest" and value.lower().startswith("digest "):
            params = dict(re.findall(r'(\w+)="?([^",]*)"?', value[7:]))
            user = params.get("username", "")
            if user not in self.users or params.get("nonce") != self.nonce:
                return False
            ha1 = hashlib.md5(("%s:%s:%s" % (user, self.realm, self.users[user])).encode()).hexdigest()
            ha2 = hashlib.md5(("%s:%s" % (request.method, params.get("uri", ""))).encode()).hexdigest()
            if params.get("qop") == "auth":
                want = hashlib.md5(("%s:%s:%s:%s:auth:%s" % (ha1, self.nonce, params.get("nc", ""),
                                                              params.get("cnonce", ""), ha2)).encode()).hexdigest()
            else:
                want = hashlib.md5(("%s:%s:%s" % (ha1, self.nonce, ha2)).encode()).hexdigest()
            return params.get("response") == want
        return False

    def challenge(self):
        if self.auth == "digest":
            return ['WWW-Authenticate: Digest realm="%s", nonce="%s", qop="auth"' % (self.realm, self.nonce)]
        return ['WWW-Authenticate: Basic realm="%s"' % self.realm]

    def fault(self, kind):
        for f in self.faults:
            if f.get("kind") == kind:
                return f
        return None

    def read_request(self, conn):
        """The next request on the connection; interleaved data the client sends
        (its statistics reports) is recorded and passed over."""
        import devsim
        while True:
            if conn.buffer[:1] == b"$":
                if len(conn.buffer) >= 4:
                    n = struct.unpack(">H", conn.buffer[2:4])[0]
                    if len(conn.buffer) >= 4 + n:
                        self.sim.record({"method": "$", "channel": conn.buffer[1],
                                         "body": conn.buffer[4:4 + n].decode("latin-1")})
                        conn.buffer = conn.buffer[4 + n:]
                        continue
            elif b"\r\n\r\n" in conn.buffer:
                head, _, rest = conn.buffer.partition(b"\r\n\r\n")
                conn.buffer = rest
                request = devsim.parse_head(head + b"\r\n\r\n")
                if request is None:
                    return None
                length = request.header("Content-Length")
                if length and length.strip().isdigit():
                    request.body = conn.read_exact(int(length))
                return request
            if len(conn.buffer) > 65536 or conn.closed:
                return None
            if not conn.read_more(1.0):
                if conn.closed or getattr(conn, "peer_gone", False):
                    return None
                # Nothing yet: a playing session may keep quiet for long.
                try:
                    conn.sock.settimeout(0)
                    if conn.sock.recv(1, socket.MSG_PEEK) == b"":
                        return None
                except (BlockingIOError, socket.timeout):
                    pass
                except OSError:
                    return None

    def handle(self, conn, request):
        """Takes the connection over from the first RTSP request to its end."""
        if not hasattr(conn, "rtsp_lock"):
            conn.rtsp_lock = threading.Lock()
        sessions = []
        try:
            while request is not None:
                self.sim.record(request.record())
                if not self.answer(conn, request, sessions):
                    break
                request = self.read_request(conn)
        finally:
            for s in sessions:
                s.stop.set()
            conn.close()
        return False

    def answer(self, conn, request, sessions):
        method = request.method.upper()
        if method != "OPTIONS" and not self.authorized(request):
            return self.reply(conn, request, 401, "Unauthorized", self.challenge())
        stream = parse_stream(request.target)
        if method == "OPTIONS":
            return self.reply(conn, request, 200, "OK", [
                "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER, SET_PARAMETER"])
        if method == "DESCRIBE":
            if stream is None:
                return self.reply(conn, request, 404, "Not Found")
            host, port = conn.sock.getsockname()[:2]
            base = "rtsp://%s:%d%s/" % (host, port, base_path(request.target))
            sdp = self.sdp(stream)
            return self.reply(conn, request, 200, "OK", ["Content-Base: %s" % base, "Content-Type: application/sdp"],
                              sdp.encode())
        session = next((s for s in sessions if s.id == (request.header("Session", "") or "").split(";")[0]), None)
        if method == "SETUP":
            if stream is None:
                return self.reply(conn, request, 404, "Not Found")
            video, audio, channel = stream
            track = re.search(r"trackID=(\d)", request.target)
            kind = "video" if video and (not track or track.group(1) == "0") else "audio"
            if session is None:
                session = Session(self, conn, base_path(request.target), video, audio, channel)
                sessions.append(session)
            transport = request.header("Transport", "")
            m = re.search(r"interleaved=(\d+)-(\d+)", transport)
            if m:
                session.tracks[kind] = ("tcp", int(m.group(1)))
                answer = "RTP/AVP/TCP;unicast;interleaved=%s-%s" % (m.group(1), m.group(2))
            else:
                m = re.search(r"client_port=(\d+)-(\d+)", transport)
                if not m:
                    return self.reply(conn, request, 461, "Unsupported Transport")
                if session.udp is None:
                    session.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    session.udp.bind((conn.sock.getsockname()[0], 0))
                session.tracks[kind] = ("udp", (conn.peer[0], int(m.group(1))))
                sport = session.udp.getsockname()[1]
                answer = "RTP/AVP;unicast;client_port=%s-%s;server_port=%d-%d" % (m.group(1), m.group(2), sport,
                                                                                   sport + 1)
            timeout = int(self.sc.get("session_timeout", 60))
            return self.reply(conn, request, 200, "OK", ["Session: %s;timeout=%d" % (session.id, timeout),
                                                        "Transport: %s" % answer])
        if session is None:
            if method in ("GET_PARAMETER", "SET_PARAMETER") and not request.header("Session"):
                return self.reply(conn, request, 200, "OK")
            return self.reply(conn, request, 454, "Session Not Found")
        if method == "PLAY":
            ok = self.reply(conn, request, 200, "OK", ["Session: %s" % session.id, "Range: npt=0.000-"])
            if ok and session.thread is None:
                session.thread = threading.Thread(target=self.stream, args=(session,), daemon=True)
                session.thread.start()
            return ok
        if method == "GET_PARAMETER":
            return self.reply(conn, request, 200, "OK", ["Session: %s" % session.id])
        if method == "SET_PARAMETER":
            return self.set_parameter(conn, request, session)
        if method == "TEARDOWN":
            session.stop.set()
            self.reply(conn, request, 200, "OK", ["Session: %s" % session.id])
            return False
        return self.reply(conn, request, 405, "Method Not Allowed")

    def set_parameter(self, conn, request, session):
        session.setparams += 1
        slow = self.fault("slow_setparam")
        if slow and session.setparams > int(slow.get("after", 1)):
            session.stop.wait(float(slow.get("seconds", 30)))
        body = request.body.decode("latin-1").strip()
        name, _, value = body.partition("=")
        numbers = value.split()
        if self.fault("refuse_setparam") or name not in ("video_ch", "audio_ch") or not numbers or \
                not all(n.isdigit() and 1 <= int(n) <= 16 for n in numbers):
            return self.reply(conn, request, 451, "Parameter Not Understood", ["Session: %s" % session.id])
        if name == "video_ch":
            session.channel = int(numbers[0])
        else:
            session.audio_channel = int(numbers[0])
        return self.reply(conn, request, 200, "OK", ["Session: %s" % session.id])

    def sdp(self, stream):
        video, audio, _ = stream
        lines = ["v=0", "o=- 1 1 IN IP4 127.0.0.1", "s=devsim", "t=0 0", "a=control:*"]
        track = 0
        if video:
            lines.append("m=video 0 RTP/AVP %d" % PT[video])
            if video == "h264":
                lines += ["a=rtpmap:96 H264/90000", "a=fmtp:96 packetization-mode=1"]
            elif video == "mpeg4":
                config, _ = media.mpeg4_frames(self.width, self.height, self.fps)
                lines += ["a=rtpmap:96 MP4V-ES/90000", "a=fmtp:96 profile-level-id=1;config=%s" % config.hex().upper()]
            else:
                lines.append("a=rtpmap:26 JPEG/90000")
            lines.append("a=control:trackID=%d" % track)
            track += 1
        if audio:
            lines += ["m=audio 0 RTP/AVP 0", "a=rtpmap:0 PCMU/8000", "a=control:trackID=%d" % track]
        return "\r\n".join(lines) + "\r\n"

    # --- media ------------------------------------------------------------

    def extension(self, session, kind):
        if self.sc.get("extension", True) is False:
            return b""
        width, height = (1920, 1080) if session.wide else (self.width, self.height)
        settings = self.sim.state.get("device_settings")
        now = settings.seconds() if settings else time.time()
        picture = struct.pack(">BHHBBBBBBB", 1 if kind == "video" else 2, width, height, 20, 1, 0, 0, 0,
                              session.channel, 0)
        items = media.extension_item(0x0F00, picture)
        if self.sc.get("time_item", True) is not False:
            items += media.extension_item(0x0F01, struct.pack(">II", int(now), int((now % 1) * 1e6)))
        items += media.extension_item(0x0F02, self.events.encode("latin-1"))
        element = struct.pack(">BBBBHHHH", 16, session.channel, 0, 0, width, height, 0, 0)
        items += media.extension_item(0x0F0F, bytes([1]) + element)
        return items

    def frames(self, session):
        """Endless (payloads, marker-on-last) per video frame."""
        w, h, fps = self.width, self.height, self.fps
        while True:
            if session.video == "h264":
                for unit in media.h264_access_units(w, h, fps, noise=int(self.sc.get("noise", 0)),
                                                    kbps=int(self.sc.get("h264_kbps", 0)),
                                                    slices=int(self.sc.get("h264_slices", 1))):
                    yield media.h264_payloads(unit, self.mtu, self.sc.get("aggregate", True))
            elif session.video == "mjpeg":
                for jpeg in media.jpeg_frames(w, h, fps):
                    yield media.jpeg_payloads(jpeg, self.mtu, self.sc.get("jpeg_tables", True))
            else:
                _, frames = media.mpeg4_frames(w, h, fps)
                for frame in frames:
                    yield media.split_payloads(frame, self.mtu)

    def stream(self, session):
        conn = session.conn
        ssrc = {"video": 0x11223344, "audio": 0x55667788}
        seq = {"video": 1, "audio": 1}
        video_frames = self.frames(session) if session.video and "video" in session.tracks else None
        pcm = media.pcmu_samples() if session.audio and "audio" in session.tracks else None
        start = time.monotonic()
        frame_no, audio_no = 0, 0
        silent = False
        faults = {f["kind"]: int(f.get("after", 0)) for f in self.faults}

        def send(kind, payload, ts, marker, **bad):
            if kind not in session.tracks:
                return True
            transport, where = session.tracks[kind]
            pt = PT[session.video] if kind == "video" else 0
            packet = media.rtp_packet(pt, seq[kind], ts, ssrc[kind], payload, marker, self.extension(session, kind),
                                      **bad)
            seq[kind] += 1
            if transport == "tcp":
                with conn.rtsp_lock:
                    return conn.send(struct.pack(">cBH", b"$", where, len(packet)) + packet)
            try:
                session.udp.sendto(packet, where)
            except OSError:
                pass
            return True

        while not session.stop.is_set() and not conn.closed:
            now = time.monotonic() - start
            due_video = video_frames is not None and frame_no / self.fps <= now
            due_audio = pcm is not None and audio_no * 0.02 <= now
            if not due_video and not due_audio:
                time.sleep(0.004)
                continue
            if "close" in faults and frame_no >= faults["close"]:
                conn.close()
                return
            if "silence" in faults and frame_no >= faults["silence"]:
                silent = True
            if "wide" in faults and frame_no >= faults["wide"]:
                session.wide = True
            if due_video:
                ts = int(frame_no * 90000 / self.fps)
                payloads = next(video_frames)
                if "oversize" in faults and frame_no == faults["oversize"] and session.video == "h264":
                    payloads = media.h264_payloads([bytes([0x65]) + bytes(0x301000)], self.mtu)[:-1]
                for i, payload in enumerate(payloads):
                    bad = {}
                    if "version" in faults and frame_no == faults["version"] and i == 0:
                        bad["version"] = 1
                    if "padding" in faults and frame_no == faults["padding"] and i == 0:
                        bad["padding"] = True
                    if "gap" in faults and frame_no >= faults["gap"] and i == 1:
                        seq["video"] += 1  # inside a frame, where a receiver can see it
                        del faults["gap"]
                    if not silent and not send("video", payload, ts, i == len(payloads) - 1, **bad):
                        return
                frame_no += 1
            if due_audio:
                at = (audio_no * 160) % max(len(pcm) - 160, 1)
                if not silent and not send("audio", pcm[at:at + 160], audio_no * 160, True):
                    return
                audio_no += 1
            if video_frames is None and due_audio:
                frame_no = audio_no * 2 // 5


def register(sim):
    device = RtspDevice(sim)
    sim.state["rtsp_device"] = device
    for method in ("OPTIONS", "DESCRIBE", "SETUP", "PLAY", "TEARDOWN", "GET_PARAMETER", "SET_PARAMETER"):
        sim.register_method(method, device.handle)
