"""Media for the simulated device's RTSP streams: small streams made with the
ffmpeg command line (cached on disk, shared by every simulator process), split
into frames, and turned into RTP payloads: H.264 (RFC 3984: single NAL unit,
STAP-A, FU-A), JPEG (RFC 2435, with or without in-band tables), MPEG-4 visual
(RFC 3016) and PCMU.
"""

import hashlib
import os
import struct
import subprocess
import tempfile
import threading

CACHE = os.path.join(tempfile.gettempdir(), "devsim_media_%d" % os.getuid())
_lock = threading.Lock()
_memo = {}


def _make(key, args):
    """Runs ffmpeg once per distinct stream; the result is kept on disk."""
    os.makedirs(CACHE, exist_ok=True)
    name = hashlib.sha1(key.encode()).hexdigest()[:16]
    path = os.path.join(CACHE, name)
    if not os.path.exists(path):
        fd, tmp = tempfile.mkstemp(dir=CACHE)
        os.close(fd)
        try:
            subprocess.run(["ffmpeg", "-y", "-nostdin", "-loglevel", "error"] + args + [tmp],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.replace(tmp, path)
        finally:
            if os.path.exists(tmp):
                os.unlink(tmp)
    with open(path, "rb") as f:
        return f.read()


def _source(width, height, fps, frames, noise=0):
    pattern = "testsrc=size=%dx%d:rate=%d" % (width, height, fps)
    if noise:
        # Grain that changes every picture, as a camera sensor gives: inter frames
        # then cost what a real scene's do instead of almost nothing.
        pattern += ",noise=alls=%d:allf=t" % noise
    return ["-f", "lavfi", "-i", pattern, "-frames:v", str(frames)]


def _memoised(key, build):
    with _lock:
        if key not in _memo:
            _memo[key] = build()
        return _memo[key]


# ---- H.264 ---------------------------------------------------------------

def split_annexb(data):
    """NAL units of an Annex B stream, without their start codes."""
    nals = []
    i, start, n = 0, None, len(data)
    while i + 3 <= n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            if start is not None:
                end = i - 1 if i > 0 and data[i - 1] == 0 else i
                nals.append(data[start:end])
            i += 3
            start = i
            continue
        i += 1
    if start is not None:
        nals.append(data[start:])
    return [x for x in nals if x]


def h264_access_units(width, height, fps=25, frames=50, gop=25, noise=0, kbps=0, slices=1):
    """A list of access units, each a list of NAL units. noise: grain strength
    (0-100) of the source; kbps: a capped bit rate instead of the encoder's own;
    slices: slices to a picture, as camera encoders cut them."""
    def build():
        key = "h264 1slice %d %d %d %d %d" % (width, height, fps, frames, gop)
        rate = []
        if noise or kbps:
            key += " noise %d kbps %d" % (noise, kbps)
        if slices > 1:
            key += " slices %d" % slices
            rate += ["-slices", str(slices)]
        if kbps:
            rate += ["-b:v", "%dk" % kbps, "-maxrate", "%dk" % kbps, "-bufsize", "%dk" % max(kbps // 2, 1)]
        data = _make(key,
                     _source(width, height, fps, frames, noise) +
                     ["-c:v", "libx264", "-threads", "1", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "baseline",
                      "-pix_fmt", "yuv420p", "-g", str(gop), "-bf", "0"] + rate + ["-f", "h264"])
        units, current, has_slice = [], [], False
        for nal in split_annexb(data):
            kind = nal[0] & 0x1F
            first_slice = kind in (1, 5) and len(nal) > 1 and (nal[1] & 0x80)
            if has_slice and (kind in (7, 9) or first_slice):
                units.append(current)
                current, has_slice = [], False
            current.append(nal)
            has_slice = has_slice or kind in (1, 5)
        if current:
            units.append(current)
        return units
    return _memoised(("h264", width, height, fps, frames, gop, noise, kbps, slices), build)


def h264_payloads(nals, mtu=1400, aggregate=True):
    """RTP payloads of one access unit: parameter sets together in a STAP-A, NAL
    units that fit as they are, larger ones as FU-A fragments."""
    out = []
    pending = [n for n in nals if (n[0] & 0x1F) in (7, 8)] if aggregate else []
    rest = [n for n in nals if n not in pending] if aggregate else list(nals)
    if pending:
        stap = bytes([0x18 | (pending[0][0] & 0x60)])
        for n in pending:
            stap += struct.pack(">H", len(n)) + n
        out.append(stap)
    for nal in rest:
        if len(nal) <= mtu:
            out.append(nal)
            continue
        indicator = (nal[0] & 0xE0) | 28
        kind = nal[0] & 0x1F
        body = nal[1:]
        step = mtu - 2
        for at in range(0, len(body), step):
            header = kind
            if at == 0:
                header |= 0x80
            if at + step >= len(body):
                header |= 0x40
            out.append(bytes([indicator, header]) + body[at:at + step])
    return out


# ---- JPEG ----------------------------------------------------------------

def jpeg_frames(width, height, fps=25, frames=25, quality=5):
    def build():
        key = "mjpeg stdhuff %d %d %d %d" % (width, height, fps, frames)
        if quality != 5:
            key += " q%d" % quality
        data = _make(key, _source(width, height, fps, frames) +
                     ["-c:v", "mjpeg", "-huffman", "default", "-q:v", str(quality), "-pix_fmt", "yuvj420p",
                      "-f", "mjpeg"])
        out, at = [], 0
        while True:
            start = data.find(b"\xFF\xD8", at)
            if start < 0:
                break
            end = data.find(b"\xFF\xD9", start)
            if end < 0:
                break
            out.append(data[start:end + 2])
            at = end + 2
        return out
    return _memoised(("mjpeg", width, height, fps, frames, quality), build)


def parse_jpeg(jpeg):
    """(type, width, height, tables, restart interval, scan data with EOI)."""
    at, tables, restart, sof = 2, b"", 0, None
    while at + 4 <= len(jpeg):
        marker = jpeg[at + 1]
        length = struct.unpack(">H", jpeg[at + 2:at + 4])[0]
        seg = jpeg[at + 4:at + 2 + length]
        if marker == 0xDB:
            i = 0
            while i + 65 <= len(seg):
                tables += seg[i + 1:i + 65]
                i += 65
        elif marker == 0xDD:
            restart = struct.unpack(">H", seg[:2])[0]
        elif marker == 0xC0:
            sof = seg
        elif marker == 0xDA:
            scan = jpeg[at + 2 + length:]
            height, width = struct.unpack(">HH", sof[1:5])
            sampling = sof[7]
            kind = 1 if sampling == 0x22 else 0
            return kind, width, height, tables, restart, scan
        at += 2 + length
    raise ValueError("not a baseline JPEG")


def jpeg_payloads(jpeg, mtu=1400, inband=True):
    kind, width, height, tables, restart, scan = parse_jpeg(jpeg)
    if restart:
        kind += 64
    q = 255 if inband else 50
    out, offset = [], 0
    while offset < len(scan) or offset == 0:
        header = struct.pack(">B3sBBBB", 0, offset.to_bytes(3, "big"), kind, q, (width // 8) & 0xFF,
                             (height // 8) & 0xFF)
        if restart:
            header += struct.pack(">HH", restart, 0xFFFF)
        if offset == 0 and inband:
            header += struct.pack(">BBH", 0, 0, len(tables)) + tables
        room = max(64, mtu - len(header))
        out.append(header + scan[offset:offset + room])
        offset += room
    return out


# ---- MPEG-4 visual ---------------------------------------------------------

def mpeg4_frames(width, height, fps=25, frames=50, gop=25):
    """(configuration before the first VOP, list of frames); every intra frame is
    given the configuration in front, so a receiver may start at any of them."""
    def build():
        data = _make("mpeg4 %d %d %d %d %d" % (width, height, fps, frames, gop),
                     _source(width, height, fps, frames) +
                     ["-c:v", "mpeg4", "-q:v", "5", "-g", str(gop), "-bf", "0", "-f", "m4v"])
        first = data.find(b"\x00\x00\x01\xB6")
        config, rest = data[:first], data[first:]
        vops = [b"\x00\x00\x01\xB6" + p for p in rest.split(b"\x00\x00\x01\xB6") if p]
        frames_out = []
        for vop in vops:
            intra = (vop[4] >> 6) == 0
            frames_out.append(config + vop if intra else vop)
        return config, frames_out
    return _memoised(("mpeg4", width, height, fps, frames, gop), build)


def split_payloads(frame, mtu=1400):
    return [frame[i:i + mtu] for i in range(0, len(frame), mtu)] or [b""]


# ---- PCMU ------------------------------------------------------------------

def pcmu_samples(seconds=2):
    return _memoised(("pcmu", seconds), lambda: _make(
        "pcmu %d" % seconds,
        ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", str(seconds), "-c:a", "pcm_mulaw",
         "-f", "mulaw"]))


def pcm16_samples(seconds=2, frequency=440):
    """16-bit little-endian mono PCM at 8000 Hz."""
    return _memoised(("pcm16", seconds, frequency), lambda: _make(
        "pcm16 %d %d" % (seconds, frequency),
        ["-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=8000" % frequency, "-t", str(seconds),
         "-c:a", "pcm_s16le", "-f", "s16le"]))


# ---- RTP -------------------------------------------------------------------

def extension_item(tag, value):
    return struct.pack(">HHH", 0xFFFE, len(value) + 4, tag) + value


def rtp_packet(pt, seq, ts, ssrc, payload, marker=False, extension=b"", version=2, padding=False):
    first = (version << 6) | (0x20 if padding else 0) | (0x10 if extension else 0)
    head = struct.pack(">BBHII", first, (0x80 if marker else 0) | pt, seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc)
    if extension:
        extension += b"\0" * (-len(extension) % 4)
        head += struct.pack(">HH", 0xABAC, len(extension) // 4) + extension
    return head + payload
