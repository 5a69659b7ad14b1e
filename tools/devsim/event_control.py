"""The test's control path: device events on demand.

A request (any method) to /devsim/event on the simulator's own port, without
authorization, queues one event for the status streams that the scenario holds
open with viridariduve.on_demand. Its query fields become the event's status
lines:
  time      "YYYY/MM/DD hh:mm:ss" (written as "Time=..."; may be any text, so a
            test can send an invalid time such as month 13). Without it the
            event carries the device's clock at the moment of the request, as a
            real device stamps its events.
  stamp     "0": no time at all (an event of a device that stamps none)
  channel   the channel mask, "0x0005" (written as "Channel=...")
  line      further raw status lines, repeatable
The answer is "0\\nOK\\nWaiting=<n>\\n" with the number of streams held at that
moment; each held stream is recorded as {"method": "HELD", "path"} once it
waits and as {"method": "LEFT", "path"} once it no longer does, so a test
pushes only after it has seen the streams it means. Control
requests are recorded as {"method": "CONTROL", "path", "query"}.
"""

import urllib.parse

CONTROL_PATH = "/devsim/event"


def register(sim):
    def claims(request):
        return request.path.rstrip("/").lower() == CONTROL_PATH

    def handle(conn, request):
        sim.record({"method": "CONTROL", "path": request.path, "query": request.query})
        fields = urllib.parse.parse_qsl(request.query, keep_blank_values=True)
        lines = []
        stamp = True
        for key, value in fields:
            if key == "time":
                lines.append("Time=" + value)
            elif key == "channel":
                lines.append("Channel=" + value)
            elif key == "line":
                lines.append(value)
            elif key == "stamp":
                stamp = value != "0"
        device = sim.state["cgi_device"]
        if stamp:
            lines = device.stamped(lines)
        with device.event_cond:
            waiting = device.waiting_streams
        device.push_event(lines)
        body = ("0\nOK\nWaiting=%d\n" % waiting).encode("latin-1")
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        return True

    sim.register_path(claims, handle)
