#!/usr/bin/env python3
"""A simulated telephone line for Orbisview.

The program's simulated line backend connects to the Unix socket this
simulator listens on (set ORBISVIEW_SIMULATED_LINE to its path). The
simulator plays the telephone network: it offers incoming calls with a caller
number, connects the program's outgoing calls and takes their tones.

Lines to the program: OFFERING <call> <caller id> | CONNECTED <call> |
DISCONNECTED <call> | TONES-DONE <call>.
Lines from the program: DIAL <call> <number> | ANSWER <call> | DROP <call> |
TONES <call> <digits>.

Control commands on standard input, one a line:
  ring <number>      offer an incoming call from <number>
  hangup             the far end ends the current call
  answer on|off      outgoing calls connect (default on) or never do
  tones on|off       tones are acknowledged (default on) or never are
Standard output logs what happens, one event a line: READY <path>, CONNECT,
RING <call> <number>, DIAL <number>, ANSWER <call>, DROP <call>,
TONES <digits>, CLOSED.
"""
import argparse
import os
import selectors
import socket
import sys


class Line:
    def __init__(self, path):
        self.path = path
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        self.server.bind(path)
        os.chmod(path, 0o600)
        self.server.listen(1)
        self.client = None
        self.buffer = b""
        self.next_call = 1000
        self.current = None
        self.answer = True
        self.tones = True
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.server, selectors.EVENT_READ, "accept")
        self.sel.register(sys.stdin, selectors.EVENT_READ, "control")

    def log(self, text):
        print(text, flush=True)

    def send(self, text):
        if self.client:
            try:
                self.client.sendall((text + "\n").encode())
            except OSError:
                pass

    def control(self, line):
        words = line.split()
        if not words:
            return
        if words[0] == "ring" and len(words) > 1:
            self.next_call += 1
            self.current = self.next_call
            self.log("RING %d %s" % (self.current, words[1]))
            self.send("OFFERING %d %s" % (self.current, words[1]))
        elif words[0] == "hangup" and self.current is not None:
            self.send("DISCONNECTED %d" % self.current)
            self.current = None
        elif words[0] in ("answer", "tones") and len(words) > 1:
            setattr(self, words[0], words[1] == "on")
        self.log("OK " + line.strip())

    def command(self, line):
        words = line.split(" ", 2)
        verb = words[0]
        call = words[1] if len(words) > 1 else ""
        if verb == "DIAL" and len(words) > 2:
            self.current = int(call)
            self.log("DIAL " + words[2])
            if self.answer:
                self.send("CONNECTED " + call)
        elif verb == "ANSWER":
            self.log("ANSWER " + call)
            self.send("CONNECTED " + call)
        elif verb == "DROP":
            self.log("DROP " + call)
            if self.current is not None and str(self.current) == call:
                self.current = None
        elif verb == "TONES" and len(words) > 2:
            self.log("TONES " + words[2])
            if self.tones:
                self.send("TONES-DONE " + call)

    def run(self):
        self.log("READY " + self.path)
        while True:
            for key, _ in self.sel.select():
                if key.data == "accept":
                    conn, _ = self.server.accept()
                    if self.client:
                        conn.close()  # one program on the line at a time
                        continue
                    self.client = conn
                    self.buffer = b""
                    self.sel.register(conn, selectors.EVENT_READ, "client")
                    self.log("CONNECT")
                elif key.data == "control":
                    line = sys.stdin.readline()
                    if not line:
                        return
                    self.control(line)
                else:
                    data = self.client.recv(4096)
                    if not data:
                        self.sel.unregister(self.client)
                        self.client.close()
                        self.client = None
                        self.log("CLOSED")
                        continue
                    self.buffer += data
                    while b"\n" in self.buffer:
                        line, self.buffer = self.buffer.split(b"\n", 1)
                        self.command(line.decode(errors="replace"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("socket", help="path of the Unix socket to listen on")
    args = parser.parse_args()
    Line(args.socket).run()


if __name__ == "__main__":
    main()
