"""The recorder's side of a download: the answer to NetworkBk.cgi's download
action, and the stream of the asked range in the recorder's format, made from
ffmpeg-made video with mu-law sound.

Scenario keys, under "download" (all optional):
  format     "h264" (NAL 30/31 frame headers), "mpeg4" (user-data frame
             headers) or "ps" (MPEG-4 in program-stream packets, every 16-bit
             word byte-swapped). Default: the format a recorder of the login's
             product sends, which is the one the viewer's download reader for
             that product reads (see format_for_product).
  width, height, fps, frames, gop   the video (default 176x144, 25 fps, 50 frames, gop 25)
  noise, kbps  grain of the source and a capped bit rate (H.264 only; default 0)
  audio      true: a mu-law block after every picture (default true)
  answer     the answer line (default "0 OK"); "-16 ..." and others refuse
  dump       a file that receives the coded pictures as sent (no headers), for
             a test's oracle
  fault      {"kind": "cut", "after": N}    close in the middle of picture N
                                            (the answer announced it whole)
             {"kind": "drop", "after": N}   close after N whole pictures, short
                                            of the announced length (a recorder
                                            that died between two pictures)
             {"kind": "reset", "after": N}  reset the connection after N
                                            pictures (a link or process that broke)
             {"kind": "stall", "after": N}  send nothing after N pictures
             {"kind": "lie", "after": N}    an audio header announcing too much
  pace       seconds between pictures (default 0: as fast as the socket takes them)
  linger     seconds the recorder keeps the connection open after the whole
             range before it ends it (default 0)
  release    a file whose appearance ends that wait at once, so a test decides
             when the recorder ends the connection
  mode       a recorder's typical answer in one word; the keys above still win:
             "busy"     the disk is busy: "-15 BUSY"
             "no_data"  the range is accepted but nothing comes: the connection
                        stays open and silent until the viewer gives up
             "slow"     0.1 s between pictures, so a viewer can act mid-way
Requests are recorded as {"method": "DOWNLOAD", "form": {...}, "body": "..."}.
"""

import calendar
import os
import struct
import threading
import time
import urllib.parse

import rtsp_media

EPOCH_OFFSET = 0  # frame headers count seconds since 1970


def _start_seconds(text):
    parts = text.split()
    if len(parts) != 6 or not all(p.isdigit() for p in parts):
        return None
    y, mo, d, h, mi, s = (int(p) for p in parts)
    try:
        return calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0))
    except (ValueError, OverflowError):
        return None


def _strip_user_data(config):
    """ffmpeg's own user data would read as a frame header: drop it."""
    out, i = b"", 0
    while True:
        at = config.find(b"\x00\x00\x01\xB2", i)
        if at < 0:
            return out + config[i:]
        out += config[i:at]
        nxt = config.find(b"\x00\x00\x01", at + 4)
        i = nxt if nxt >= 0 else len(config)


def mpeg4_stream(cfg):
    config, frames = rtsp_media.mpeg4_frames(cfg["width"], cfg["height"], cfg["fps"],
                                             cfg["frames"], cfg["gop"])
    clean = _strip_user_data(config)
    out = []
    for f in frames:
        out.append(clean + f[len(config):] if f.startswith(config) else f)
    return out


def h264_stream(cfg):
    units = rtsp_media.h264_access_units(cfg["width"], cfg["height"], cfg["fps"], cfg["frames"],
                                         cfg["gop"], cfg["noise"], cfg["kbps"])
    return [b"".join(b"\x00\x00\x00\x01" + nal for nal in unit) for unit in units]


def _strip_sequence_head(frame):
    """Program-stream pictures begin at the video object (00 00 01 00): an
    intra picture that begins there is a key frame to the reader."""
    at = frame.find(b"\x00\x00\x01\x00")
    return frame[at:] if 0 <= at < 16 else frame


def _pes_time(ts90):
    """The five PTS bytes of a 33-bit 90 kHz time stamp, with marker bits."""
    return bytes([0x21 | ((ts90 >> 29) & 0x0E), (ts90 >> 22) & 0xFF, ((ts90 >> 14) & 0xFE) | 1,
                  (ts90 >> 7) & 0xFF, ((ts90 << 1) & 0xFE) | 1])


def _length22(n):
    """A packet length in the 22-bit coding of header bytes 24-26."""
    return bytes([(n >> 15) & 0x7F, ((n >> 7) & 0xF0) | ((n >> 8) & 0x07), n & 0xFF])


def ps_packet(stream_id, payload, seconds, ms, video):
    """One packet: a 32-byte header (video) with the time stamp, the device
    date and the packet length, then the payload. Audio packets have no
    header of their own: their length sits at bytes 24-26 of the packet."""
    ts90 = ((seconds - 1198368000) * 1000 + ms) * 90 & 0xFFFFFFFF
    t = time.gmtime(seconds)
    date = ((t.tm_year - 2000) & 0x3F) << 26 | t.tm_mon << 22 | t.tm_mday << 17 | \
        t.tm_hour << 12 | t.tm_min << 6 | t.tm_sec
    head = bytearray(32)
    head[0:4] = b"\x00\x00\x01" + bytes([stream_id])
    head[6] = 0x80
    head[7] = 0x80  # a PTS follows
    head[8] = 5
    head[9:14] = _pes_time(ts90)
    head[28:32] = struct.pack(">I", date)
    if video:
        total = 32 + len(payload)
        head[24:27] = _length22(total)
        packet = bytes(head) + payload
    else:
        body = bytearray(head) + payload
        body[24:27] = _length22(len(body))
        packet = bytes(body)
    if len(packet) % 2:
        packet += b"\x00"  # the stream is made of whole 16-bit words
        if video:
            packet = packet[:24] + _length22(len(packet)) + packet[27:]
        else:
            packet = packet[:24] + _length22(len(packet)) + packet[27:]
    return packet


def swap16(data):
    out = bytearray(data)
    out[0::2], out[1::2] = data[1::2], data[0::2]
    return bytes(out)


def video_header(fmt, seconds, micro):
    if fmt == "mpeg4":
        return b"\x00\x00\x01\xB2" + struct.pack(">H", 0x0F01) + struct.pack("<II", seconds, micro)
    return (b"\x00\x00\x00\x01\x1E" + struct.pack(">H", 0x0F07) + b"\x00" +
            struct.pack("<HH", 0x0102, 0) + struct.pack("<II", seconds, micro))


def audio_header(fmt, length, seconds, micro):
    if fmt == "mpeg4":
        return (b"\x00\x00\x01\xB2" + struct.pack(">H", 0x0F09) +
                struct.pack("<III", length, seconds, micro))
    return (b"\x00\x00\x00\x01\x1E" + struct.pack(">H", 0x0F0C) + b"\x00" +
            struct.pack("<III", length, seconds, micro))


def format_for_product(fields):
    """The download format of a recorder, from its login's key lines: the
    H.264 recorders and the MPEG-4 elementary-stream recorders say so in their
    product name (the latter also by their device type, minor code 195); every
    other recorder sends program-stream packets."""
    fields = dict(fields)
    name = fields.get("Product-Name", "")
    if "H264DVRKR536" in name:
        return "h264"
    quad = fields.get("Product-ID") == "560" and fields.get("Product-ID-Minor", "").lower() == "195"
    if "MP4DVR_TUFA" in name or quad:
        return "mpeg4"
    return "ps"


MODES = {
    "busy": {"answer": "-15 BUSY"},
    "no_data": {"fault": {"kind": "stall", "after": 0}},
    "slow": {"pace": 0.1},
}


class Recorder:
    def __init__(self, sim):
        self.sim = sim
        given = sim.scenario.get("download", {})
        if given.get("mode") is not None and given["mode"] not in MODES:
            raise ValueError("unknown download mode %r" % given["mode"])
        sc = dict(MODES.get(given.get("mode"), {}))
        sc.update(given)
        self.device = sim.state.get("cgi_device")
        product_format = format_for_product(self.device.login_fields()) if self.device else "h264"
        self.cfg = {
            "format": sc.get("format", product_format),
            "width": int(sc.get("width", 176)),
            "height": int(sc.get("height", 144)),
            "fps": int(sc.get("fps", 25)),
            "frames": int(sc.get("frames", 50)),
            "gop": int(sc.get("gop", 25)),
            "noise": int(sc.get("noise", 0)),
            "kbps": int(sc.get("kbps", 0)),
            "audio": bool(sc.get("audio", True)),
            "answer": sc.get("answer", "0 OK"),
            "dump": sc.get("dump"),
            "fault": sc.get("fault"),
            "pace": float(sc.get("pace", 0)),
            "linger": float(sc.get("linger", 0)),
            "release": sc.get("release"),
        }
        # Made before the first request, as a recorder has its recordings: the
        # answer must not wait for the encoder.
        self.media = self._make_media() if "download" in sim.scenario else None

    def _make_media(self):
        cfg = self.cfg
        if cfg["format"] == "ps":
            pictures = [_strip_sequence_head(_strip_user_data(p)) for p in mpeg4_stream(cfg)]
        else:
            pictures = mpeg4_stream(cfg) if cfg["format"] == "mpeg4" else h264_stream(cfg)
        sound = rtsp_media.pcmu_samples(max(1, len(pictures) // cfg["fps"] + 1))
        return pictures, sound

    def claims(self, request):
        if request.method != "POST" or not request.path.lower().endswith("/networkbk.cgi"):
            return False
        form = dict(urllib.parse.parse_qsl(request.body.decode("latin-1"), keep_blank_values=True))
        return form.get("action") == "download"

    def handle(self, conn, request):
        form = dict(urllib.parse.parse_qsl(request.body.decode("latin-1"), keep_blank_values=True))
        self.sim.record({"method": "DOWNLOAD", "path": request.path, "form": form,
                         "body": request.body.decode("latin-1"),
                         "head": request.head_bytes.decode("latin-1")})
        if self.device is not None and not self.device.authorized(request, form):
            conn.send(b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n")
            return False
        start = _start_seconds(form.get("start_time", ""))
        if start is None:
            body = b"-1 ERROR\n"
            conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            return False
        cfg = self.cfg
        answer = (cfg["answer"] + "\n").encode("latin-1")
        if not cfg["answer"].startswith("0 "):
            conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(answer) + answer)
            return False

        fmt = cfg["format"]
        pictures, sound = self.media if self.media else self._make_media()
        block = 8000 // cfg["fps"]
        if cfg["dump"]:
            with open(cfg["dump"], "wb") as f:
                f.write(b"".join(pictures))
        fault = cfg["fault"] or {}
        stream = []
        unsent = 0  # announced but never sent: the rest of a cut picture or stream
        for i, pic in enumerate(pictures):
            at_ms = i * 1000 // cfg["fps"]
            seconds, micro = start + at_ms // 1000, (at_ms % 1000) * 1000
            if fmt == "ps":
                frame = ps_packet(0xE0, pic, seconds, at_ms % 1000, True)
            else:
                frame = video_header(fmt, seconds, micro) + pic
            if fault.get("kind") == "cut" and i == fault.get("after"):
                stream.append(("cut", frame[:len(frame) // 4 * 2]))
                unsent = len(frame) - len(stream[-1][1])
                break
            if fault.get("kind") in ("drop", "reset") and i == fault.get("after"):
                # The answer announced the rest of the range too: the recorder
                # did not know it would not get that far.
                stream.append((fault["kind"], b""))
                unsent = sum(len(p) for p in pictures[i:])
                break
            if fault.get("kind") == "stall" and i == fault.get("after"):
                stream.append(("stall", b""))
                break
            stream.append(("frame", frame))
            if fault.get("kind") == "lie" and i == fault.get("after"):
                if fmt == "ps":
                    lying = bytearray(ps_packet(0xE0, b"\x00\x00\x01\xB6" + b"\x55" * 60,
                                                seconds, at_ms % 1000, True))
                    lying[24:27] = _length22(8)  # shorter than its own header
                    stream.append(("frame", bytes(lying)))
                else:
                    stream.append(("frame", audio_header(fmt, 1 << 20, seconds, micro) + b"\xff" * 64))
                break
            if cfg["audio"]:
                samples = sound[i * block:(i + 1) * block]
                if fmt == "ps":
                    stream.append(("frame", ps_packet(0xC0, samples, seconds, at_ms % 1000, False)))
                else:
                    stream.append(("frame", audio_header(fmt, len(samples), seconds, micro) + samples))
        if fmt == "ps":
            stream = [(kind, swap16(data)) for kind, data in stream]
        total = len(answer) + sum(len(b) for _, b in stream) + unsent
        if not conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % total + answer):
            return False
        if not cfg["pace"] and all(kind == "frame" for kind, _ in stream):
            # Unpaced and whole: one send, so the socket, not a Python loop
            # over frames, sets the rate (the download benchmark needs that).
            conn.send(b"".join(data for _, data in stream))
            self._linger()
            return False
        for kind, data in stream:
            if cfg["pace"]:
                time.sleep(cfg["pace"])
            if data and not conn.send(data):
                return False
            if kind == "reset":
                conn.reset()
                return False
            if kind == "stall":
                # Hold the connection open and silent until the viewer gives up.
                while conn.read_more(None):
                    pass
                return False
        if all(kind == "frame" for kind, _ in stream):
            self._linger()
        return False

    def _linger(self):
        """Holds the whole range's connection open for "linger" seconds, or
        until the "release" file appears."""
        deadline = time.monotonic() + self.cfg["linger"]
        release = self.cfg["release"]
        while time.monotonic() < deadline:
            if release and os.path.exists(release):
                return
            time.sleep(0.01 if release else max(0.0, deadline - time.monotonic()))


def register(sim):
    recorder = Recorder(sim)
    # Checked before the settings module, which answers other NetworkBk.cgi actions.
    sim.paths.insert(0, (recorder.claims, recorder.handle))
