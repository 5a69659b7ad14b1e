"""Devices answering the LAN search: 76-byte UDP packets on a given address and
port, answers sent to the asker's address at the reply port.

Switched on by the scenario key "lan_search":
  bind        address to listen on (default "127.0.0.1"; "0.0.0.0" in a namespace,
              or where the program's own broadcast must arrive)
  port        request port (default 7777)
  reply_port  port the answers go to (default 3332)
  devices     [{"mac": "00:0f:7c:00:00:01", "kind": 1, "ip": "10.0.0.5", "port": 80,
                "ip2": "...", "ip3": "...", "ip4": "...", "user": "admin",
                "password": "1234", "silent": false}, ...]
              "port": "self" is the simulator's own listening port
  stranger    a MAC that answers every device command too (marked), as a
              misbehaving neighbour would
  local_only  true: answer only askers on this machine (or in this network
              namespace); requests from anywhere else are recorded, not answered.
              A simulator listening on every address must not answer the LAN.

Packet (little-endian, addresses in network order): 0 command text (10), 16 code,
17 reply marker, 18 MAC, 24 user (16), 40 password (16), 56-71 four addresses,
72 port, 74 checksum (code 4: ones' complement of the 16-bit sum of bytes 0-73).
Every packet received is recorded as {"method": "LAN", "bytes": hex}; every
device whose settings a command changed as {"method": "LAN_SET", "mac", "ip"}.
"""

import ipaddress
import socket
import struct
import sys
import threading

PACKET = 76


def mac_bytes(text):
    return bytes(int(x, 16) for x in text.split(":"))


def ip_bytes(text):
    return socket.inet_aton(text or "0.0.0.0")


def checksum(data):
    total = 0
    for i in range(0, 74, 2):
        total = (total + struct.unpack_from("<H", data, i)[0]) & 0xFFFF
    return (~total) & 0xFFFF


def is_local(address):
    """True when `address` is one of this machine's own: a loopback address
    (the kernel answers 127.0.0.2 from 127.0.0.1), or one the kernel picks as
    the source of a datagram sent to it."""
    if ipaddress.ip_address(address).is_loopback:
        return True
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.connect((address, 9))
        return probe.getsockname()[0] == address
    except OSError:
        return False
    finally:
        probe.close()


class Responder:
    def __init__(self, sim, cfg, sock):
        self.sim = sim
        self.cfg = cfg
        self.devices = [dict(d) for d in cfg.get("devices", [])]
        self.reply_port = int(cfg.get("reply_port", 3332))
        self.local_only = bool(cfg.get("local_only", False))
        self.sock = sock

    def start(self, port):
        for d in self.devices:
            if d.get("port") == "self":
                d["port"] = port
        threading.Thread(target=self.serve, daemon=True).start()

    def answer(self, device, code, marker):
        out = bytearray(PACKET)
        out[16] = code
        out[17] = marker
        out[18:24] = mac_bytes(device["mac"])
        out[56:60] = ip_bytes(device.get("ip"))
        out[60:64] = ip_bytes(device.get("ip2"))
        out[64:68] = ip_bytes(device.get("ip3"))
        out[68:72] = ip_bytes(device.get("ip4"))
        struct.pack_into("<H", out, 72, int(device.get("port", 80)))
        return bytes(out)

    def send(self, packet, asker):
        self.sock.sendto(packet, (asker[0], self.reply_port))

    def serve(self):
        while True:
            try:
                data, asker = self.sock.recvfrom(1024)
            except OSError:
                return
            self.sim.record({"method": "LAN", "bytes": data.hex()})
            if len(data) != PACKET or (self.local_only and not is_local(asker[0])):
                continue
            code = data[16]
            if code == 1:
                for d in self.devices:
                    if not d.get("silent"):
                        self.send(self.answer(d, code, int(d.get("kind", 1))), asker)
                continue
            target = data[18:24]
            stranger = self.cfg.get("stranger")
            if stranger:
                self.send(self.answer({"mac": stranger, "ip": "10.9.9.9"}, code, 1), asker)
            for d in self.devices:
                if mac_bytes(d["mac"]) != target or d.get("silent"):
                    continue
                user = data[24:40].split(b"\0")[0].decode("latin-1")
                password = data[40:56].split(b"\0")[0].decode("latin-1")
                ok = 2 <= code <= 6 and user == d.get("user", "admin") and \
                    password == d.get("password", "1234")
                if code == 4 and struct.unpack_from("<H", data, 74)[0] != checksum(data):
                    ok = False
                if code == 7:
                    ok = True
                if ok and code == 2:
                    d["ip"] = socket.inet_ntoa(data[56:60])
                    d["port"] = struct.unpack_from("<H", data, 72)[0]
                    self.sim.record({"method": "LAN_SET", "mac": d["mac"], "ip": d["ip"]})
                self.send(self.answer(d, code, int(d.get("kind", 1)) if ok else 0), asker)


def register(sim):
    cfg = sim.scenario.get("lan_search")
    if cfg is None:
        return
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    address = (cfg.get("bind", "127.0.0.1"), int(cfg.get("port", 7777)))
    try:
        sock.bind(address)
    except OSError as e:
        # Another program holds the port without sharing it: the device still
        # serves everything else, it is just not found by a search.
        sock.close()
        print("devsim: LAN search not answered, %s:%d: %s" % (address + (e.strerror,)),
              file=sys.stderr, flush=True)
        return
    responder = Responder(sim, cfg, sock)
    sim.state["lan_search"] = responder
    sim.on_start(responder.start)
