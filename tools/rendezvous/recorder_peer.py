#!/usr/bin/env python3
"""A recorder behind NAT for tests: registers at the rendezvous server, answers
forwarded requests by punching and listening on its hole port, answers the
viewer's validation and relays each framed connection to a local TCP port (by
default a small echo service of its own). Prints 'READY echo=P', then 'EVENT ...'
lines."""

import argparse
import socket
import struct
import threading
import time

import rendezvous_wire as w
from rendezvous_wire import Events


class EchoService:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(('127.0.0.1', 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self.echo, args=(conn,), daemon=True).start()

    @staticmethod
    def echo(conn):
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        except OSError:
            pass
        conn.close()


class Relay:
    """The recorder end of one traversed connection."""

    def __init__(self, peer, args):
        self.peer = peer
        self.args = args
        self.send_lock = threading.Lock()
        self.conns = {}
        self.stalled = set()

    def send(self, data):
        with self.send_lock:
            self.peer.sendall(data)

    def close_frame(self, serial):
        self.send(struct.pack('<iII', w.TAG_CLOSED, serial, serial))

    def deliver(self, serial, conn, payload):
        """Writes a payload to its local connection. A connection that does not
        take it at once stops the reading of the whole traversed connection, as
        a recorder's single reader does: the first time, that is told."""
        try:
            sent = conn.send(payload, socket.MSG_DONTWAIT)
        except BlockingIOError:
            sent = 0
        if sent < len(payload):
            if serial not in self.stalled:
                self.stalled.add(serial)
                Events.emit('relay_stalled', serial=serial, waiting=len(payload) - sent)
            conn.sendall(payload[sent:])

    def pump(self, serial, conn):
        try:
            while True:
                data = conn.recv(w.MAX_PAYLOAD)
                if not data:
                    break
                self.send(struct.pack('<iI', len(data) + 8, serial) + data)
        except OSError:
            pass
        if self.conns.pop(serial, None) is not None:
            Events.emit('local_closed', serial=serial)
            try:
                self.close_frame(serial)
            except OSError:
                pass

    def run(self):
        a = self.args
        try:
            while True:
                size, serial = struct.unpack('<iI', w.recv_exact(self.peer, 8))
                if size == w.TAG_KEEP_ALIVE:
                    Events.emit('keepalive_frame', serial=struct.unpack('<i', struct.pack('<I', serial))[0])
                    if not a.no_keepalive_answer:
                        self.send(struct.pack('<ii', w.TAG_KEEP_ALIVE, w.TAG_KEEP_ALIVE))
                    continue
                if size == w.TAG_CLOSED:
                    payload = struct.unpack('<I', w.recv_exact(self.peer, 4))[0]
                    Events.emit('close_frame', serial=serial, payload=payload)
                    conn = self.conns.pop(serial, None)
                    if conn:
                        conn.shutdown(socket.SHUT_RDWR)
                    continue
                if size == w.TAG_HANDSHAKE:
                    w.recv_exact(self.peer, 20)
                    continue
                payload = w.recv_exact(self.peer, size - 8)
                conn = self.conns.get(serial)
                if conn is not None:
                    self.deliver(serial, conn, payload)
                    continue
                hs = w.decode(payload) if len(payload) >= 20 and struct.unpack_from('<i', payload)[0] == 14 else None
                if hs is None or a.reject_handshake:
                    Events.emit('handshake_rejected', serial=serial)
                    self.close_frame(serial)
                    continue
                Events.emit('handshake', serial=serial, gf_serial=hs['gf_serial'], port=hs['port'], size=size)
                if a.oversize_frame:
                    self.send(struct.pack('<iI', w.MAX_PAYLOAD + 9, serial) + b'\0' * (w.MAX_PAYLOAD + 1))
                    continue
                target = a.service_port or hs['port']
                local = socket.create_connection(('127.0.0.1', target))
                self.conns[serial] = local
                threading.Thread(target=self.pump, args=(serial, local), daemon=True).start()
        except (ConnectionError, OSError):
            pass
        Events.emit('relay_ended')
        for conn in list(self.conns.values()):
            try:
                conn.close()
            except OSError:
                pass


class Recorder:
    def __init__(self, args):
        self.args = args
        self.main = None
        self.main_lock = threading.Lock()
        self.main_serial = 0
        self.wrong_left = args.wrong_answers
        self.lock = threading.Lock()

    def send_main(self, data):
        with self.main_lock:
            self.main.sendall(data)

    def connect_session(self, port, bind_port=None):
        s = w.reuse_socket()
        if bind_port is not None:
            s.bind(('0.0.0.0', bind_port))
        s.connect((self.args.server, port))
        info = w.decode(w.recv_packet(s))
        local = s.getsockname()
        s.sendall(w.encode('Register', type=w.REGISTER, local_addr=local[0], local_port=local[1],
                           reg_name=self.args.reg_name, client_id=self.args.id, password=self.args.password,
                           version='v1.0.0.000000', version_number=10000000))
        result = w.decode(w.recv_packet(s))
        if result['result'] != 7:
            raise ConnectionError('register result %d' % result['result'])
        return s, info

    def validate(self, conn):
        """The recorder's half of the peer validation."""
        a = self.args
        try:
            conn.settimeout(180)
            key = struct.unpack('<I', w.recv_exact(conn, 4))[0]
            answer = w.default_key_answer(key)
            with self.lock:
                if self.wrong_left > 0:
                    self.wrong_left -= 1
                    answer ^= 0x1
            if a.silent_validation:
                time.sleep(3600)
            if a.split_answer:
                data = struct.pack('<I', answer)
                conn.sendall(data[:1])
                time.sleep(0.05)
                conn.sendall(data[1:])
            else:
                conn.sendall(struct.pack('<I', answer))
            verdict = struct.unpack('<i', w.recv_exact(conn, 4))[0]
        except (ConnectionError, OSError):
            conn.close()
            return False
        Events.emit('verdict', value=verdict)
        if verdict != w.TAG_ACK_OK:
            conn.close()
            return False
        conn.settimeout(None)
        Relay(conn, a).run()
        return True

    def on_request(self, req):
        a = self.args
        Events.emit('make_hole_request', peer=req['peer_name'], wait=req['wait'],
                    public_port=req['peer_public_port'])
        try:
            hole, info = self.connect_session(a.hole_port, bind_port=0)
        except (ConnectionError, OSError) as e:
            Events.emit('hole_failed', why=str(e))
            return
        port = hole.getsockname()[1]
        listener = w.reuse_socket()
        listener.bind(('0.0.0.0', port))
        listener.listen(8)
        threading.Thread(target=self.accept_loop, args=(listener,), daemon=True).start()
        hole.sendall(w.encode('HoleNotice', type=w.ABOUT_TO_MAKE_HOLE, serial1=req['serial1'],
                              peer_serial=req['peer_serial'], serial3=req['serial3'], peer_name=req['peer_name']))
        if not a.no_punch:
            for i in range(20):
                threading.Thread(target=self.punch, args=(port, req['peer_public_addr'],
                                                          req['peer_public_port'] + i), daemon=True).start()
            time.sleep(0.2)
        self.send_main(w.encode('HoleNotice', type=w.HOLE_LISTEN_READY, serial1=0, peer_serial=req['peer_serial'],
                                serial3=req['serial3'], peer_name=req['peer_name']))
        Events.emit('listen_ready_sent', port=port)
        time.sleep(a.hole_linger)
        listener.close()
        hole.close()

    def request_connect(self, target):
        """The requester's side, taken after the viewer asked to swap roles."""
        try:
            hole, info = self.connect_session(self.args.hole_port, bind_port=0)
            port = hole.getsockname()[1]
            listener = w.reuse_socket()
            listener.bind(('0.0.0.0', port))
            if not self.args.swap_passive:
                listener.listen(8)
                threading.Thread(target=self.accept_loop, args=(listener,), daemon=True).start()
            hole.sendall(w.encode('ReqConnClient', type=w.REQ_CONN_CLIENT, main_serial=self.main_serial,
                                  timeout=29000, target=target))
            result = w.decode(w.recv_packet(hole))
            Events.emit('request_result', result=result['result'])
            if result['result'] != 3:
                return
            direct = w.decode(w.recv_packet(hole))
            Events.emit('direct_connect', addr=direct['target_addr'], port=direct['target_port'])
            for i in range(0 if self.args.swap_passive else 10):
                threading.Thread(target=self.punch, args=(port, direct['target_addr'], direct['target_port'] + i, 0),
                                 daemon=True).start()
            time.sleep(self.args.hole_linger)
            listener.close()
            hole.close()
        except (ConnectionError, OSError, ValueError) as e:
            Events.emit('request_failed', why=type(e).__name__)

    def punch(self, port, addr, remote, retries=1):
        if remote > 65535:
            return
        s = w.reuse_socket()
        try:
            s.bind(('0.0.0.0', port))
            s.settimeout(0.5)
            s.connect((addr, remote))
        except OSError:
            s.close()
            return
        Events.emit('punch_connected', remote=remote)
        if not self.validate(s) and retries > 0:
            # A refused peer tries once more, as a recorder does after a failed login.
            time.sleep(0.2)
            self.punch(port, addr, remote, retries - 1)

    def accept_loop(self, listener):
        while True:
            try:
                conn, peer = listener.accept()
            except OSError:
                return
            Events.emit('accepted', peer='%s:%d' % peer)
            threading.Thread(target=self.validate, args=(conn,), daemon=True).start()

    def keepalive_loop(self):
        while True:
            time.sleep(self.args.keepalive)
            try:
                self.send_main(w.encode('KeepAlive', type=w.CLIENT_KEEP_ALIVE, main_serial=self.main_serial, idle=1))
            except OSError:
                return

    def run(self):
        a = self.args
        self.main, info = self.connect_session(a.main_port)
        self.main_serial = info['serial']
        threading.Thread(target=self.keepalive_loop, daemon=True).start()
        echo = EchoService()
        print('READY echo=%d' % echo.port, flush=True)
        try:
            while True:
                p = w.decode(w.recv_packet(self.main))
                if p['type'] == w.SERVER_REQUEST_MAKE_HOLE:
                    threading.Thread(target=self.on_request, args=(p,), daemon=True).start()
                elif p['type'] == w.REQUEST_SWAP_AB_POSITION:
                    Events.emit('swap', requester=p['requester'], target=p['target'])
                    if p['target'] == a.id and not a.no_swap:
                        threading.Thread(target=self.request_connect, args=(p['requester'],), daemon=True).start()
                elif p['type'] == w.CLIENT_KEEP_ALIVE:
                    pass
                else:
                    Events.emit('main_packet', type=p['type'])
        except (ConnectionError, OSError, ValueError):
            Events.emit('main_closed')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--server', default='127.0.0.1')
    ap.add_argument('--main-port', type=int, required=True)
    ap.add_argument('--hole-port', type=int, required=True)
    ap.add_argument('--id', default='recorder1')
    ap.add_argument('--reg-name', default='Glanceframe')
    ap.add_argument('--password', default='DozivAzizar')
    ap.add_argument('--service-port', type=int, default=0, help='relay target instead of the handshake port')
    ap.add_argument('--keepalive', type=float, default=300.0)
    ap.add_argument('--wrong-answers', type=int, default=0, help='answer this many validations wrongly')
    ap.add_argument('--split-answer', action='store_true', help='send the answer in two pieces')
    ap.add_argument('--silent-validation', action='store_true', help='never answer the key')
    ap.add_argument('--no-keepalive-answer', action='store_true')
    ap.add_argument('--reject-handshake', action='store_true')
    ap.add_argument('--oversize-frame', action='store_true', help='answer a handshake with an oversize frame')
    ap.add_argument('--no-punch', action='store_true')
    ap.add_argument('--no-swap', action='store_true', help='ignore a request to swap roles')
    ap.add_argument('--swap-passive', action='store_true',
                    help='after a swap, request the viewer but neither listen nor connect')
    ap.add_argument('--hole-linger', type=float, default=30.0)
    args = ap.parse_args()
    Recorder(args).run()


if __name__ == '__main__':
    main()
