"""Device settings that the live front library changes and reads back, answered
as a current device does and kept, so a set followed by a get returns what was
set: the PTZ positions (PTZ.cgi), the clock (Time.cgi), the channel view
(Image.cgi set), the recorder's retrieval switch, playback and event searches
and disk and channel queries (NetworkBk.cgi), and the PS01 commands (DVR.cgi).
Serial writes (Serial.cgi), configuration sets (Config.cgi) and the audio
channel (RTSP SET_PARAMETER) are kept by cgi_device.py and rtsp_device.py.

Scenario keys (all optional):
  disks   [1, 2]   disk numbers of the recorder (NetworkBk.cgi type=hdd); the
                   first is the active one.
Every request handled here is recorded as it came; a change is recorded as
{"method": "SETTING", "cgi", "values": {...}} beside it.
"""

import datetime
import threading
import time
import urllib.parse

OK = b"0\nOK\n"
EPOCH = datetime.datetime(1970, 1, 1)
UNKNOWN_ACTION = b"-3\nERROR: Unknown action.\n"
PS01_COMMANDS = ("trigger", "status", "start_playback", "stop_playback", "pir_tracking")
HANDLED = {
    "ptz.cgi": None,
    "time.cgi": None,
    "image.cgi": ("set",),
    "dvr.cgi": None,
    "networkbk.cgi": ("retr", "playback", "event_search", "query"),
}


def form_of(request):
    form = dict(urllib.parse.parse_qsl(request.query, keep_blank_values=True))
    if request.method == "POST":
        form.update(dict(urllib.parse.parse_qsl(request.body.decode("latin-1"),
                                                keep_blank_values=True)))
    return form


class Settings:
    def __init__(self, sim):
        self.sim = sim
        self.lock = threading.Lock()
        self.location = {"LocationP": "0", "LocationT": "0", "LocationZ": "0", "LocationF": "0"}
        self.point = {}
        # The clock: a set time and the moment it was set; None runs as UTC.
        self.clock = None
        self.retrieval = "off"
        self.playback = {}
        self.search = {}
        self.ps01 = {}
        self.disks = [int(d) for d in sim.scenario.get("disks", [1, 2])]

    def device(self):
        return self.sim.state["cgi_device"]

    def claims(self, request):
        if request.method != "POST":
            return False
        name = request.path.rsplit("/", 1)[-1].lower()
        if name not in HANDLED:
            return False
        actions = HANDLED[name]
        if actions is None:
            return True
        action = form_of(request).get("action", "")
        if name == "networkbk.cgi" and action == "query":
            # Search lists and event logs stay with the CGI device's lists.
            return form_of(request).get("type", "") not in ("search_list", "event_log")
        return action in actions

    def changed(self, cgi, values):
        self.sim.record({"method": "SETTING", "cgi": cgi, "values": values})

    def seconds(self):
        """The device clock in seconds since 1970, with their fraction: what its
        events and the time items of its streams carry."""
        with self.lock:
            clock = self.clock
        if clock is None:
            return time.time()
        at, since = clock
        return (at - EPOCH).total_seconds() + (time.monotonic() - since)

    def now(self):
        return EPOCH + datetime.timedelta(seconds=int(self.seconds()))

    def handle(self, conn, request):
        self.sim.record(request.record())
        device = self.device()
        form = form_of(request)
        if not device.authorized(request, form):
            body = b"Unauthorized"
            conn.send(device.head(401, "Unauthorized", len(body),
                                  ['WWW-Authenticate: Basic realm="device"']) + body)
            return False
        name = request.path.rsplit("/", 1)[-1].lower()
        body = getattr(self, name.replace(".cgi", ""))(form)
        return device.answer(conn, request, body)

    # --- the CGIs ---------------------------------------------------------

    def ptz(self, form):
        action = form.get("action", "")
        if action == "get":
            with self.lock:
                pairs = list(self.location.items()) + list(self.point.items())
            return OK + "".join("%s=%s\n" % kv for kv in pairs).encode("latin-1")
        if action != "set":
            return UNKNOWN_ACTION
        info = form.get("info", "")
        if info == "location":
            keys = ("LocationP",) if form.get("Mode") == "4" else (
                "LocationP", "LocationT", "LocationZ", "LocationF")
            values = {k: form[k] for k in keys if k in form}
            if len(values) != len(keys) or not all(v.lstrip("-").isdigit() for v in values.values()):
                return b"-1\nERROR: Bad location.\n"
            with self.lock:
                self.location.update(values)
            self.changed("PTZ.cgi", values)
            return OK
        if info == "coordinates":
            keys = ("PointX", "PointY", "Resolution", "ZoomWidth", "Direction")
            values = {k: form[k] for k in keys if k in form}
            if "PointX" not in values or "PointY" not in values:
                return b"-1\nERROR: Bad point.\n"
            with self.lock:
                self.point = values
            self.changed("PTZ.cgi", values)
            return OK
        return UNKNOWN_ACTION

    def time(self, form):
        action = form.get("action", "")
        if action == "get":
            return OK + ("Time=%s\n" % self.now().strftime("%Y/%m/%d %H:%M:%S")).encode("latin-1")
        if action != "set":
            return UNKNOWN_ACTION
        try:
            at = datetime.datetime(int(form["year"]), int(form["month"]), int(form["day"]),
                                   int(form["hour"]), int(form["minute"]),
                                   int(form.get("second", "0")))
        except (KeyError, ValueError):
            return b"-1\nERROR: Bad time.\n"
        with self.lock:
            self.clock = (at, time.monotonic())
        self.changed("Time.cgi", {"time": at.strftime("%Y/%m/%d %H:%M:%S"),
                                  "seconds": "second" in form})
        return OK

    def image(self, form):
        values = {k: v for k, v in form.items() if k != "action"}
        device = self.device()
        with device.lock:
            for k, v in values.items():
                device.config["Image." + k] = v
        self.changed("Image.cgi", values)
        return OK

    def dvr(self, form):
        if form.get("action") != "ps01" or form.get("command") not in PS01_COMMANDS:
            return UNKNOWN_ACTION
        command = form["command"]
        with self.lock:
            self.ps01[command] = self.ps01.get(command, 0) + 1
        self.changed("DVR.cgi", {"command": command})
        return OK

    def networkbk(self, form):
        action = form.get("action", "")
        if action == "retr":
            if form.get("command") not in ("on", "off"):
                return UNKNOWN_ACTION
            with self.lock:
                self.retrieval = form["command"]
            self.changed("NetworkBk.cgi", {"retr": form["command"]})
            return OK
        if action in ("playback", "event_search"):
            values = {k: v for k, v in form.items() if k != "action" and k}
            if "start_time" not in values or len(values["start_time"].split()) != 6:
                return b"-1\nERROR: Bad start time.\n"
            with self.lock:
                if action == "playback":
                    self.playback = values
                else:
                    self.search = values
            self.changed("NetworkBk.cgi", dict(values, action=action))
            return OK
        if action == "query":
            kind = form.get("type", "")
            if kind == "hdd":
                lines = ["ACTIVE=%d" % self.disks[0]] if self.disks else []
                lines += ["HDD=%d" % d for d in self.disks]
                return OK + "".join(l + "\n" for l in lines).encode("latin-1")
            # A recorder's record list of the asked type and channels.
            channels = form.get("channel", "1").split()
            start = form.get("start_time", "").split()
            if len(start) != 6 or not all(c.isdigit() for c in channels):
                return b"-1\nERROR: Bad query.\n"
            stamp = "%s/%s/%s %s:%s:%s" % tuple(start)
            lines = ["Current.Count=%d" % len(channels)]
            lines += ["%s %s %s" % (kind[:15] or "SYSTEM", c, stamp) for c in channels]
            return OK + "".join(l + "\n" for l in lines).encode("latin-1")
        return UNKNOWN_ACTION


def register(sim):
    settings = Settings(sim)
    sim.state["device_settings"] = settings
    sim.register_path(settings.claims, settings.handle)
