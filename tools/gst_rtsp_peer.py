#!/usr/bin/python3
"""An RTSP server that nobody here wrote, for tests: GStreamer's RTSP server on
127.0.0.1 serving live test streams.

    /usr/bin/python3 tools/gst_rtsp_peer.py [--port N] [--session-timeout S]
        [--user U --password P [--digest]] [--width W --height H]
        [--pattern P] [--kbps N] [--slices N]

--pattern names the videotestsrc pattern (default ball); --kbps gives the H.264
encoder a bit rate (a noisy pattern at a high rate makes key frames of hundreds
of kilobytes); --slices N codes each H.264 picture as N slices from one thread
(by default x264's zero-latency tuning cuts as many slices as it has threads).

Mounts: /live/h264, /live/mjpeg, /live/h264_ulaw, /live/mjpeg_ulaw, /live/ulaw.
Prints "PORT <n>" on stdout once it listens (port 0 picks a free one) and runs
until stdin closes or it is killed, so a test that dies takes it along.
"""
import argparse
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

VIDEO = {
    # SPS and PPS go with every key frame (config-interval -1): the client then
    # needs nothing from the SDP to decode.
    "h264": "videotestsrc is-live=true pattern={pattern} ! video/x-raw,format=I420,width={w},height={h},framerate=25/1 "
            "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bframes=0{x264} "
            "! video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=-1",
    "mjpeg": "videotestsrc is-live=true pattern={pattern} ! video/x-raw,format=I420,width={w},height={h},framerate=25/1 "
             "! jpegenc quality=60 ! rtpjpegpay name=pay0 pt=26",
}
AUDIO = "audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=pay{n} pt=0"


def launch_line(video, audio, args):
    x264 = ""
    if args.kbps:
        x264 += " bitrate=%d vbv-buf-capacity=2000" % args.kbps
    if args.slices:
        x264 += " threads=1 option-string=slices=%d" % args.slices
    parts = []
    if video:
        parts.append(VIDEO[video].format(w=args.width, h=args.height, pattern=args.pattern, x264=x264))
    if audio:
        parts.append(AUDIO.format(n=1 if video else 0))
    return "( " + " ".join(parts) + " )"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--session-timeout", type=int, default=60)
    ap.add_argument("--width", type=int, default=320)
    ap.add_argument("--height", type=int, default=240)
    ap.add_argument("--user")
    ap.add_argument("--password")
    ap.add_argument("--digest", action="store_true")
    ap.add_argument("--pattern", default="ball")
    ap.add_argument("--kbps", type=int, default=0)
    ap.add_argument("--slices", type=int, default=0)
    args = ap.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    mounts = server.get_mount_points()

    for path, video, audio in (("/live/h264", "h264", False), ("/live/mjpeg", "mjpeg", False),
                               ("/live/h264_ulaw", "h264", True), ("/live/mjpeg_ulaw", "mjpeg", True),
                               ("/live/ulaw", None, True)):
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch_line(video, audio, args))
        factory.set_shared(False)
        if args.user is not None:
            factory.add_role_from_structure(Gst.Structure.from_string(
                "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])
        mounts.add_factory(path, factory)

    if args.user is not None:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        if args.digest:
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
            auth.add_digest(args.user, args.password or "", token)
        else:
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password or ""), token)
        server.set_auth(auth)

    timeout = args.session_timeout

    def on_new_session(_client, session):
        session.set_timeout(timeout)

    def on_client(_server, client):
        client.connect("new-session", on_new_session)

    server.connect("client-connected", on_client)
    if server.attach(None) == 0:
        print("ERROR attach", flush=True)
        return 1
    print("PORT %d" % server.get_bound_port(), flush=True)

    loop = GLib.MainLoop()

    def watch_stdin():
        try:
            while sys.stdin.read(1):
                pass
        except Exception:
            pass
        GLib.idle_add(loop.quit)

    threading.Thread(target=watch_stdin, daemon=True).start()
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
