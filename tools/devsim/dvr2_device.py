"""A family-2 recorder (device types 2, 7-9 and 14-16) on the simulator's port:
its device information, configuration blocks served by GetSysCfg.cgi and stored
by SetSysCfg.cgi (so a write reads back), record settings and date, paged event
log and search list, serial keys, and the framed video and audio streams.

It is switched on by the scenario key "dvr2" (the generic /Login.cgi stays with
cgi_device.py: give it login.legacy=true, login.banner=false and the recorder's
Product-ID and Firmware-Version). Keys of "dvr2", all optional:
  device_info   the text of /Getdeviceinfo.cgi (default DEFAULT_INFO)
  inf_flags     the INF block's flag word (default 1: relay-contact alarm inputs)
  fps           video records per second (default 10)
  log_count, log_page       event-log entries and records per page (75, 40)
  list_count, list_page     search-list entries and records per page (25, 10)
  record, date  {"KEY": value} overriding the record settings and the date
  download_frames, download_dump   pictures of a download (/NetworkBk.cgi, default 50)
                and a file that receives them as sent, for a test's oracle
  download_fps  pictures per second of the recordings a download sends (default 25)
  faults        [{"kind": K, "option": BLOCK, "after": N, "times": T}, ...]
      wrong_size     a GetSysCfg answer one byte longer than its block ("ALL": one
                     byte short of the blocks it must hold)
      short_answer   a GetSysCfg answer cut in half (its Content-Length whole)
      fail_set       a SetSysCfg of the block answered 500; with the option "RES"
                     or "QUA" the resolution or quality command instead
      lying_length   the video record after N announces a payload of 4 GB
      silence        the video stops after N records; the connection stays
      close_mid_frame  the connection closes inside record N
      no_audio       the audio connection is accepted and sends nothing
      download_cut   a download's connection closes inside the block that holds
                     the middle of picture N (a recorder that died mid-way)
      slow           requests of `path` after the first `after` answered only after
                     `seconds` (default 30)
      paired_reads   a GetSysCfg read held until another one arrives (or `seconds`
                     pass, default 5), so two requests' reads overlap as when two
                     viewers change the configuration at once; with "times"

Every request is recorded (cgi_device's format, the body as latin-1): a test
reads the exact blocks the recorder received from the SetSysCfg records.
"""

import calendar
import math
import struct
import threading
import time
import urllib.parse

import rtsp_media as media

SESSION = "5A3C9E01"

DEFAULT_INFO = ("LIFETIME=3600;MASTERNUM=1;MID=1;MTYPE=1;MULTICH=0;VIDEOMODE=0;USERLEVEL=30;"
                "BOOT-VERSION=B102;5829-VERSION=P201;FPGA-VERSION=F303;"
                "SLAVENUM=2;SID=1;STYPE=1;SPROTOCOL=1;SID=2;STYPE=1;SPROTOCOL=0;")

# Where each block lies in the "ALL" answer, and its size. The two unnamed
# places hold blocks the viewer does not use.
LAYOUT = [("INF", 0x000, 44), ("IP", 0x02C, 24), ("SECURE", 0x044, 196), ("DNS", 0x108, 12),
          ("SMTP", 0x114, 440), ("FTP", 0x2CC, 104), ("PPPOE", 0x334, 68),
          ("SYSTEM", 0x378, 36), ("SNTP", 0x39C, 36), ("IMG", 0x3C0, 12),
          ("RS485", 0x3CC, 124), ("ALARM", 0x448, 24), ("DVRLIVE", 0x460, 772),
          ("DVROSD", 0x764, 20), ("DVRREC", 0x778, 132)]
ALL_LENGTH = 0x7FC
ONLINE_SIZE = 120
SIZES = dict((name, size) for name, _, size in LAYOUT)
SIZES["ONLINE"] = ONLINE_SIZE

RECORD = [("MANUAL", 1), ("EVENT", 0), ("TIMER", 1), ("RECMODE", 1), ("MANUALRATETYPE", 30),
          ("MOTIONRATETYPE", 15), ("TIMERRATETYPE", 5), ("OVERWRITE", 1), ("QUALITY", 8),
          ("RECORDFIX", 0), ("SUPPORTMODE", 7)]
DATE = [("YEAR", 2009), ("MONTH", 3), ("DAY", 1), ("HOUR", 10), ("MINUTE", 5), ("SECOND", 0),
        ("FORMAT", 1), ("DAYLIGHTSAVING", 1), ("STARTWEEKINDEX", 2), ("STARTDAYOFWEEK", 1),
        ("STARTMONTH", 3), ("STARTHOUR", 2), ("STARTMINUTE", 0), ("ENDWEEKINDEX", 1),
        ("ENDDAYOFWEEK", 1), ("ENDMONTH", 11), ("ENDHOUR", 3), ("ENDMINUTE", 0),
        ("ADJUSTHOUR", 1), ("ADJUSTMINUTE", 0)]
RECORD_FLAGS = {"CHMANUALREC": "MANUAL", "CHEVENTREC": "EVENT", "CHTIMERREC": "TIMER",
                "CHOV": "OVERWRITE", "CHQT": "QUALITY", "CHRECMODE": "RECMODE",
                "CHMOTIONRATE": "MOTIONRATETYPE", "CHMANUALRATE": "MANUALRATETYPE",
                "CHTIMERRATE": "TIMERRATETYPE", "CHIPSSHARE": "RECORDFIX"}


def text(value, size):
    data = value.encode("latin-1")[:size]
    return data + b"\0" * (size - len(data))


def default_blocks(inf_flags, new_pppoe):
    b = {}
    inf = bytearray(44)
    inf[20:24] = struct.pack("<I", inf_flags)
    inf[36:42] = bytes([0x00, 0x0F, 0x7C, 0x01, 0x02, 0x03])
    inf[43] = 3
    b["INF"] = inf
    ip = bytearray(24)
    ip[4:8] = bytes([10, 0, 0, 5])
    ip[8:12] = bytes([255, 255, 255, 0])
    ip[12:16] = bytes([10, 0, 0, 1])
    ip[16:18] = struct.pack("<H", 80)
    ip[22] = 2
    b["IP"] = ip
    sec = bytearray(196)
    sec[2] = 5
    sec[4:8] = bytes([1, 2, 3, 4])
    users = [("admin", "1234", 30, -1), ("guest", "0000", 0, 60)]
    for i, (name, pw, level, life) in enumerate(users):
        sec[8 + 16 * i:24 + 16 * i] = text(name, 16)
        sec[88 + 16 * i:104 + 16 * i] = text(pw, 16)
        sec[168 + i] = level
        sec[176 + 4 * i:180 + 4 * i] = struct.pack("<i", life)
    b["SECURE"] = sec
    dns = bytearray(12)
    dns[4:8] = bytes([10, 0, 0, 53])
    b["DNS"] = dns
    smtp = bytearray(440)
    smtp[4] = 2
    smtp[5] = 1
    smtp[8:72] = text("mail.example.org", 64)
    smtp[72:88] = text("alerts@example.", 16)
    smtp[88:104] = text("front", 16)
    smtp[104:120] = text("ddnsuser", 16)
    smtp[120:136] = text("ddnspass", 16)
    smtp[136:184] = text("<ops@example.org>", 48)
    smtp[328:376] = text("example.org", 48)
    smtp[376:408] = text("smtpuser", 32)
    smtp[408:440] = text("smtppass", 32)
    b["SMTP"] = smtp
    ftp = bytearray(104)
    ftp[4:36] = text("ftp.example.org", 32)
    ftp[36:52] = text("ftpuser", 16)
    ftp[52:68] = text("ftppass", 16)
    ftp[68:100] = text("/rec", 32)
    ftp[100:102] = struct.pack("<H", 21)
    b["FTP"] = ftp
    pppoe = bytearray(68)
    if new_pppoe:
        pppoe[4:36] = text("pppuser", 32)
        pppoe[36:68] = text("ppppass", 32)
    else:
        pppoe[36:52] = text("pppuser", 16)
        pppoe[52:68] = text("ppppass", 16)
    b["PPPOE"] = pppoe
    system = bytearray(36)
    system[20:28] = b"FrontDVR"
    b["SYSTEM"] = system
    sntp = bytearray(36)
    sntp[8:36] = text("org", 28)
    b["SNTP"] = sntp
    b["IMG"] = bytearray(12)
    rs = bytearray(124)
    for c in range(16):
        rs[12 + c] = c + 1
        rs[28 + c] = 1 if c < 2 else 0
        rs[44 + c] = 1 if c == 0 else 0
        rs[60 + 4 * c:64 + 4 * c] = struct.pack("<I", 9600 if c < 2 else 2400)
    b["RS485"] = rs
    alarm = bytearray(24)
    alarm[2] = 2
    alarm[3] = 1
    alarm[6:8] = struct.pack("<H", 10)
    for c in range(16):
        alarm[8 + c] = c % 3
    b["ALARM"] = alarm
    live = bytearray(772)
    for c in range(16):
        live[4 + c] = 100 + c
        live[20 + c] = 120 + c
        live[36 + c] = 60 + c
        live[52 + c] = 80 + c
        live[84 + c] = 1 if c == 1 else 0
        live[116 + 6 * c:122 + 6 * c] = text("CAM%d" % (c + 1), 6)
        live[308 + c] = 1 if c % 2 == 0 else 0
        live[324 + c], live[340 + c], live[356 + c], live[372 + c] = 10, 20, 30, 40
        for i in range(24):
            live[388 + 24 * c + i] = (c * 24 + i) & 0xFF
    b["DVRLIVE"] = live
    b["DVROSD"] = bytearray(20)
    rec = bytearray(132)
    for c in range(16):
        rec[20 + c] = 1 if c < 4 else 0
    for d in range(7):
        rec[87 + d] = d + 1
        rec[94 + 2 * d:96 + 2 * d] = struct.pack("<H", 0x0830 if d else 0)
        rec[108 + 2 * d:110 + 2 * d] = struct.pack("<H", 0x1800)
    b["DVRREC"] = rec
    online = bytearray(ONLINE_SIZE)
    online[0:16] = text("admin", 16)
    online[16:20] = bytes([127, 0, 0, 1])
    online[20] = 30
    online[22] = 1
    online[23] = 0
    b["ONLINE"] = online
    return b


def pack_date(t):
    """The packed date-time word of the frame headers."""
    return ((t.tm_year - 2000) << 26) | (t.tm_mon << 22) | (t.tm_mday << 17) | \
        (t.tm_hour << 12) | (t.tm_min << 6) | t.tm_sec


def header2(payload_len, count, date, masks=True):
    """The recorder's own frame header: flag word, then the fields in flag order."""
    flags = 0x1 | 0x10 | 0x20 | 0x2000
    if masks:
        flags |= 0x80 | 0x100
    out = struct.pack("<II", flags, payload_len)
    out += bytes([2])                      # quality
    out += struct.pack("<I", count)        # 5 ms steps
    if masks:
        out += struct.pack("<HH", 0x0004, 0x0001)
    out += struct.pack("<I", date)
    return out


def header1(payload_len, seq, count, date, whole_length=False):
    """The family-1 header as these recorders send it (prefix 02 00, 8 bytes)."""
    flags = 0x0002 | 0x0004 | 0x0010 | 0x0020 | 0x0040
    body = bytes([0x10, 0x01]) + struct.pack("<H", flags)
    body += struct.pack("<HHHII", 0x0001, 0x0004, seq & 0xFFFF, count, date)
    length = 8 + len(body) + payload_len if whole_length else payload_len
    return struct.pack("<HHI", 2, 0, length) + body


# ---- audio: IMA ADPCM frames inside the family-1 packets ---------------------

IMA_STEPS = [7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55,
             60, 66, 73, 80, 88, 97, 107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307,
             337, 371, 408, 449, 494, 544, 598, 658, 724, 796, 876, 963, 1060, 1166, 1282, 1411,
             1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428, 4871, 5358,
             5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500,
             20350, 22385, 24623, 27086, 29794, 32767]
IMA_INDEX = [-1, -1, -1, -1, 2, 4, 6, 8]
AUDIO_SAMPLES = 256  # per frame: 32 ms at 8000 Hz


def ima_encode(samples, predictor, index):
    """IMA ADPCM nibbles of 16-bit samples, two a byte, the first in the low
    nibble; returns the bytes and the state after them."""
    out = bytearray()
    nibbles = []
    for sample in samples:
        step = IMA_STEPS[index]
        diff = sample - predictor
        code = 0
        if diff < 0:
            code = 8
            diff = -diff
        delta = step >> 3
        if diff >= step:
            code |= 4
            diff -= step
            delta += step
        if diff >= step >> 1:
            code |= 2
            diff -= step >> 1
            delta += step >> 1
        if diff >= step >> 2:
            code |= 1
            delta += step >> 2
        predictor = predictor - delta if code & 8 else predictor + delta
        predictor = max(-32768, min(32767, predictor))
        index = max(0, min(88, index + IMA_INDEX[code & 7]))
        nibbles.append(code)
    for i in range(0, len(nibbles), 2):
        out.append(nibbles[i] | (nibbles[i + 1] << 4))
    return bytes(out), predictor, index


def time22(value):
    """The 22-bit coding of the time fields at stream-head bytes 21-26."""
    return bytes([(value >> 15) & 0x7F, ((value >> 7) & 0xF0) | ((value >> 8) & 0x07),
                  value & 0xFF])


def pts_bytes(pts):
    return bytes([0x21 | ((pts >> 29) & 0x0E), (pts >> 22) & 0xFF, ((pts >> 14) & 0xFE) | 1,
                  (pts >> 7) & 0xFF, ((pts << 1) & 0xFE) | 1])


def audio_frame(n, state):
    """One audio frame: a 64-byte stream head (PES audio start code, the time
    stamp, the frame length at bytes 24-26, the ADPCM state at 60-62), then the
    nibbles of AUDIO_SAMPLES samples of a 440 Hz tone."""
    predictor, index = state
    samples = [int(12000 * math.sin(2 * math.pi * 440 * (n * AUDIO_SAMPLES + i) / 8000.0))
               for i in range(AUDIO_SAMPLES)]
    head = bytearray(64)
    head[0:4] = b"\x00\x00\x01\xc0"
    head[7] = 0x80                       # a PTS follows
    head[9:14] = pts_bytes(n * AUDIO_SAMPLES * 90 // 8)
    body, p2, i2 = ima_encode(samples, predictor, index)
    length = 64 + len(body)
    head[21:24] = time22(n & 0x3FFFFF)
    head[24:27] = time22(length)
    head[60:62] = struct.pack("<h", predictor)
    head[62] = index
    state[0], state[1] = p2, i2
    return bytes(head) + body


def swap16(data):
    """The stream carries its bytes swapped in pairs."""
    out = bytearray(data)
    out[0::2], out[1::2] = data[1::2], data[0::2]
    return bytes(out)


class Recorder:
    def __init__(self, sim, cfg):
        self.sim = sim
        self.cfg = cfg
        login = sim.scenario.get("login", {}).get("fields", {})
        self.session = str(login.get("Session-ID", SESSION))
        self.product = str(login.get("Product-ID", "529K"))
        self.firmware = str(login.get("Firmware-Version", "1046"))
        self.type16 = self.product == "6KT PM"
        self.blocks = default_blocks(int(cfg.get("inf_flags", 1)), self.firmware >= "1052")
        self.record = dict(RECORD)
        self.record.update({k.upper(): int(v) for k, v in cfg.get("record", {}).items()})
        self.date = dict(DATE)
        self.date.update({k.upper(): int(v) for k, v in cfg.get("date", {}).items()})
        self.faults = [dict(f) for f in cfg.get("faults", [])]
        self.lock = threading.Lock()
        self.pairing = threading.Condition()
        self.reads_held = 0
        self.log_cursor = 0
        self.list_cursor = 0
        self.stream_params = {}
        self.handlers = {
            "/getdeviceinfo.cgi": self.device_info,
            "/getsyscfg.cgi": self.get_block,
            "/setsyscfg.cgi": self.set_block,
            "/getrecordsetting.cgi": self.get_record,
            "/setrecordsetting.cgi": self.set_record,
            "/getdvrdate.cgi": self.get_date,
            "/setdvrdate.cgi": self.set_date,
            "/setresolution.cgi": self.video_setting,
            "/setquality.cgi": self.video_setting,
            "/getlog.cgi": self.log_page,
            "/getsearchlist.cgi": self.list_page,
            "/getdvrhdd.cgi": self.disks,
            "/rs485cmd.cgi": self.plain,
            "/getvideo.cgi": self.video,
            "/getaudio.cgi": self.audio,
            "/networkbk.cgi": self.download,
        }

    # --- plumbing ---------------------------------------------------------

    def matches(self, request):
        return request.path.lower() in self.handlers

    def fault(self, kind, option=None):
        with self.lock:
            for f in self.faults:
                if f.get("kind") != kind:
                    continue
                if option is not None and f.get("option", option) != option:
                    continue
                times = f.get("times")
                if times is not None:
                    if times <= 0:
                        continue
                    f["times"] = times - 1
                return f
        return None

    def slow(self, path):
        with self.lock:
            for f in self.faults:
                if f.get("kind") != "slow" or f.get("path", "").lower() != path:
                    continue
                seen = f.setdefault("seen", 0)
                f["seen"] = seen + 1
                if seen >= int(f.get("after", 0)):
                    return f
        return None

    def answer(self, conn, body, status=200, reason="OK", cut=False):
        head = ("HTTP/1.1 %d %s\r\nServer: httpd\r\nContent-Type: application/octet-stream\r\n"
                "Content-Length: %d\r\nConnection: close\r\n\r\n" % (status, reason, len(body)))
        conn.send(head.encode("latin-1") + (body[:len(body) // 2] if cut else body))
        return False

    def handle(self, conn, request):
        self.sim.record(request.record())
        slow = self.slow(request.path.lower())
        if slow:
            time.sleep(float(slow.get("seconds", 30)))
        device = self.sim.state.get("cgi_device")
        form = dict(urllib.parse.parse_qsl(request.query, keep_blank_values=True))
        path = request.path.lower()
        # The stream requests carry no authorization: the session is their key.
        streams = ("/getvideo.cgi", "/getaudio.cgi")
        if device is not None and path not in streams and not device.authorized(request, {}):
            return self.answer(conn, b"Unauthorized", 401, "Unauthorized")
        key = "SessionID" if self.type16 else "Cookie"
        if path != "/getdeviceinfo.cgi" and form.get(key) != self.session:
            return self.answer(conn, b"ERROR: session", 403, "Forbidden")
        return self.handlers[path](conn, request, form)

    def plain(self, conn, request, form):
        return self.answer(conn, b"OK")

    def video_setting(self, conn, request, form):
        """The stream's resolution (RES: 0 the large picture, 1 the small one) or
        quality (QUA): kept for the video connections that follow, and recorded
        as {"method": "SETTING", "cgi", "body": "RES=n"}."""
        name = "RES" if request.path.lower() == "/setresolution.cgi" else "QUA"
        if name not in form or self.fault("fail_set", name):
            return self.answer(conn, b"ERROR", 500, "Internal Server Error")
        with self.lock:
            self.stream_params = dict(self.stream_params, **{name: form[name]})
        self.sim.record({"method": "SETTING", "cgi": request.path,
                         "body": "%s=%s" % (name, form[name])})
        return self.answer(conn, b"OK")

    # --- login and configuration -----------------------------------------

    def device_info(self, conn, request, form):
        with self.lock:
            self.stream_params = form
        info = self.cfg.get("device_info", DEFAULT_INFO)
        return self.answer(conn, info.encode("latin-1"))

    def all_answer(self):
        out = bytearray(ALL_LENGTH)
        for name, offset, size in LAYOUT:
            out[offset:offset + size] = self.blocks[name]
        return bytes(out) + bytes(self.blocks["ONLINE"])

    def hold_for_pair(self, seconds):
        with self.pairing:
            self.reads_held += 1
            self.pairing.notify_all()
            self.pairing.wait_for(lambda: self.reads_held >= 2, timeout=seconds)

    def get_block(self, conn, request, form):
        option = form.get("Option", "")
        paired = self.fault("paired_reads")
        if paired:
            self.hold_for_pair(float(paired.get("seconds", 5)))
        with self.lock:
            if option == "ALL":
                data = self.all_answer()
            elif option in self.blocks:
                data = bytes(self.blocks[option])
            else:
                return self.answer(conn, b"ERROR: option", 404, "Not Found")
        if self.fault("wrong_size", option):
            # A block one byte long; the whole set one byte short of its blocks.
            data = data[:ALL_LENGTH - 1] if option == "ALL" else data + b"\0"
        return self.answer(conn, data, cut=bool(self.fault("short_answer", option)))

    def set_block(self, conn, request, form):
        option = form.get("Option", "")
        if self.fault("fail_set", option):
            return self.answer(conn, b"ERROR", 500, "Internal Server Error")
        body = request.body
        with self.lock:
            if option not in SIZES or len(body) != SIZES[option]:
                return self.answer(conn, b"ERROR: size", 400, "Bad Request")
            self.blocks[option] = bytearray(body)
        return self.answer(conn, b"OK")

    def items(self, values):
        return "".join("%s=%d;" % kv for kv in values.items()).encode("latin-1")

    def get_record(self, conn, request, form):
        with self.lock:
            return self.answer(conn, self.items(self.record))

    def set_record(self, conn, request, form):
        with self.lock:
            for flag, key in RECORD_FLAGS.items():
                if form.get(flag) == "1" and key in form:
                    self.record[key] = int(form[key])
        return self.answer(conn, b"OK")

    def get_date(self, conn, request, form):
        with self.lock:
            return self.answer(conn, self.items(self.date))

    def set_date(self, conn, request, form):
        groups = {"CHDATE": ["YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"],
                  "CHFORMAT": ["FORMAT"],
                  "CHDAYLIGHT": ["DAYLIGHTSAVING"],
                  "CHDAYLIGHTTIME": [k for k, _ in DATE[8:]]}
        with self.lock:
            for flag, keys in groups.items():
                if form.get(flag) == "1":
                    for k in keys:
                        if k in form:
                            self.date[k] = int(form[k])
        return self.answer(conn, b"OK")

    # --- logs and lists ---------------------------------------------------

    def log_page(self, conn, request, form):
        total = int(self.cfg.get("log_count", 75))
        page = int(self.cfg.get("log_page", 40))
        state = form.get("STATE", "")
        if state == "COUNT":
            return self.answer(conn, b"COUNT=%d" % total)
        masks = [0x1, 0x2, 0x4, 0x800, 0x3, 0x4000, 0x10000, 0x1000]
        with self.lock:
            if state == "LAST":
                self.log_cursor = 0
            start = self.log_cursor
            n = max(0, min(page, total - start))
            self.log_cursor = start + n
        out = bytearray()
        for i in range(start, start + n):
            # Newest first: each older entry a minute before the one above it.
            t = time.gmtime(1236074700 - 60 * i)
            rec = struct.pack("<I", masks[i % len(masks)])
            rec += bytes([t.tm_year - 2000, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                          (i + 1) & 0xFF])
            out += rec + bytes(32 - len(rec))
        return self.answer(conn, bytes(out))

    def list_page(self, conn, request, form):
        total = int(self.cfg.get("list_count", 25))
        page = int(self.cfg.get("list_page", 10))
        codes = [0x00, 0x12, 32, 48, 240, 0x0F, 0x55]
        with self.lock:
            if form.get("STATE") == "LAST":
                self.list_cursor = 0
            start = self.list_cursor
            n = max(0, min(page, total - start))
            self.list_cursor = start + n
        records = bytearray()
        for i in range(start, start + n):
            t = time.gmtime(1236074700 - 3600 * i)
            rec = bytearray(16)
            rec[7] = codes[i % len(codes)]
            rec[8:14] = bytes([t.tm_year - 2000, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min,
                               t.tm_sec])
            records += rec
        head = struct.pack("<HH", 0, len(records))
        return self.answer(conn, head + bytes(records))

    def disks(self, conn, request, form):
        bits = bytearray(33)
        bits[0] = 0x05  # disks 1 and 3
        return self.answer(conn, bytes(bits))

    # --- streams ------------------------------------------------------------

    def picture_size(self):
        params = self.stream_params
        big = params.get("RES") == "0"
        pal = "VIDEOMODE=1" in self.cfg.get("device_info", DEFAULT_INFO).upper()
        if self.product in ("847K", "860Z"):
            return (704 if big else 352), (288 if pal else 240)
        if self.product in ("572N", "572Z"):
            return (640, 480) if big else (320, 240)
        return (640 if big else 320), (276 if pal else 228)

    def family1_header(self):
        return self.stream_params.get("NEWHR") == "2" or self.type16

    def download(self, conn, request, form):
        """A download: no answer head, the program stream in blocks straight away."""
        import recorder_download as rd
        fps = int(self.cfg.get("download_fps", 25))
        cfg = {"width": 176, "height": 144, "fps": fps, "gop": 25,
               "frames": int(self.cfg.get("download_frames", 50))}
        try:
            start = calendar.timegm((int(form["Year"]), int(form["Month"]), int(form["Day"]),
                                     int(form["Hour"]), int(form["Minute"]),
                                     int(form["Second"]), 0, 0, 0))
        except (KeyError, ValueError, OverflowError):
            return self.answer(conn, b"ERROR: time", 400, "Bad Request")
        pictures = [rd._strip_sequence_head(rd._strip_user_data(p)) for p in rd.mpeg4_stream(cfg)]
        dump = self.cfg.get("download_dump")
        if dump:
            with open(dump, "wb") as f:
                f.write(b"".join(pictures))
        packets = [rd.swap16(rd.ps_packet(0xE0, pic, start + i * 1000 // fps // 1000,
                                          i * 1000 // fps % 1000, True))
                   for i, pic in enumerate(pictures)]
        data = b"".join(packets)
        cut = self.fault("download_cut")
        end = len(data)
        if cut:
            n = min(int(cut.get("after", 0)), len(packets) - 1)
            end = sum(len(p) for p in packets[:n]) + len(packets[n]) // 2
        # Blocks of at most 3000 bytes, each behind its 8-byte head (length, 0).
        for at in range(0, len(data), 3000):
            block = data[at:at + 3000]
            sent = struct.pack("<II", len(block), 0) + block[:max(0, end - at)]
            if not conn.send(sent) or at + len(block) > end:
                return False
        return False

    def video(self, conn, request, form):
        width, height = self.picture_size()
        frames = media.jpeg_frames(width, height, fps=10, frames=20, quality=25)
        fps = float(self.cfg.get("fps", 10))
        lying = self.fault("lying_length")
        silence = self.fault("silence")
        close = self.fault("close_mid_frame")
        family1 = self.family1_header()
        whole = self.product in ("572N", "572Z", "6KT PM")
        n = 0
        start = time.time()
        while True:
            if silence and n >= int(silence.get("after", 0)):
                conn.read_until_close()
                return False
            jpeg = frames[n % len(frames)]
            count = int((time.time() - start) * 200)
            date = pack_date(time.gmtime())
            announced = len(jpeg)
            if lying and n >= int(lying.get("after", 0)):
                announced = 0xFFFFFFF0
            if family1:
                record = header1(announced, n, count, date, whole) + jpeg
            else:
                record = header2(announced, count, date) + jpeg
            if close and n >= int(close.get("after", 0)):
                conn.send(record[:len(record) // 2])
                return False
            if not conn.send(record):
                return False
            n += 1
            time.sleep(1.0 / fps)

    def audio(self, conn, request, form):
        if self.fault("no_audio"):
            conn.read_until_close()
            return False
        whole = self.product in ("572N", "572Z", "6KT PM")
        state = [0, 0]
        n = 0
        start = time.time()
        while True:
            frame = swap16(audio_frame(n, state))
            count = int((time.time() - start) * 200)
            packet = header1(len(frame), n, count, pack_date(time.gmtime()), whole) + frame
            if not conn.send(packet):
                return False
            n += 1
            # Real time, a frame ahead, so the receiver never runs dry.
            time.sleep(max(0.0, (n - 1) * AUDIO_SAMPLES / 8000.0 - (time.time() - start)))


def register(sim):
    cfg = sim.scenario.get("dvr2")
    if cfg is None:
        return
    recorder = Recorder(sim, cfg)
    sim.state["dvr2"] = recorder
    sim.register_path(recorder.matches, recorder.handle)
