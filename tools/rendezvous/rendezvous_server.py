#!/usr/bin/env python3
"""A rendezvous server for tests: registration with result codes and redirect,
connection requests, forwarding of hole-punch requests and swaps, keep-alives.
Listens on loopback (or the addresses given) only. Prints 'READY main=P hole=Q',
then 'EVENT ...' lines for what it sees."""

import argparse
import itertools
import socket
import struct
import sys
import threading

import rendezvous_wire as w
from rendezvous_wire import Events


class Server:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.clients = {}      # client id -> dict(main=sock, serial, send_lock)
        self.requests = {}     # serial3 -> dict(a_hole, a_id, b_hole_public, ...)
        self.serials = itertools.count(1000)
        self.requests_seen = 0

    def next_serial(self):
        with self.lock:
            return next(self.serials)

    def send(self, sock, data, lock=None):
        if lock:
            with lock:
                sock.sendall(data)
        else:
            sock.sendall(data)

    # Registration, shared by both sessions. Returns the register record or None.
    def register(self, conn, info_type, bound_addr):
        a = self.args
        peer = conn.getpeername()
        serial = self.next_serial()
        public_addr = peer[0]
        if a.oversize_fields:
            public_addr = 'X' * 32
        conn.sendall(w.encode('ServerInfo', terminate=not a.oversize_fields, type=info_type,
                              public_addr=public_addr, public_port=peer[1], serial=serial,
                              name='Main' if info_type == 1 else 'Hole'))
        if a.drop_after_info:
            return None, serial
        reg = w.decode(w.recv_packet(conn))
        if reg['type'] != w.REGISTER:
            return None, serial
        Events.emit('register', session='main' if info_type == 1 else 'hole', id=reg['client_id'],
                    name=reg['reg_name'], version=reg['version'], number=reg['version_number'],
                    local=reg['local_addr'], port=reg['local_port'], public=peer[0], password_ok=int(reg['password'] == a.password))
        result, redirect = 7, ''
        if reg['reg_name'] != a.reg_name or reg['password'] != a.password:
            result = 0
        elif a.redirect_to and bound_addr == a.redirect_from:
            result, redirect = 4, a.redirect_to
        elif a.register_result is not None:
            result = a.register_result
        conn.sendall(w.encode('RegisterResult', type=w.REGISTER_RESULT, result=result, redirect=redirect))
        return (reg if result == 7 else None), serial

    def serve_main(self, conn, bound_addr):
        reg, serial = self.register(conn, w.SERVER_INFO_MAIN, bound_addr)
        if not reg:
            return
        cid = reg['client_id']
        send_lock = threading.Lock()
        with self.lock:
            self.clients[cid] = dict(main=conn, serial=serial, send_lock=send_lock)
        if self.args.unknown_command:
            self.send(conn, struct.pack('<i', 99) + b'\0' * 8, send_lock)
        try:
            while True:
                pkt = w.recv_packet(conn)
                p = w.decode(pkt)
                t = p['type']
                if t == w.CLIENT_KEEP_ALIVE:
                    Events.emit('keepalive', id=cid, idle=p['idle'])
                    self.send(conn, w.encode('KeepAlive', type=w.CLIENT_KEEP_ALIVE, main_serial=p['main_serial']),
                              send_lock)
                elif t == w.HOLE_LISTEN_READY:
                    Events.emit('listen_ready', id=cid, serial3=p['serial3'])
                    self.direct_connect(p['serial3'])
                elif t == w.CONNECTED_TO_TARGET_OK:
                    Events.emit('connected', id=cid, main_serial=p['main_serial'], hole_serial=p['hole_serial'])
                elif t == w.REQUEST_SWAP_AB_POSITION:
                    Events.emit('swap', id=cid, size=len(pkt), zero=p['zero'], target=p['target'])
                    with self.lock:
                        target = self.clients.get(p['target'])
                    if target:
                        self.send(target['main'], pkt, target['send_lock'])
                elif t == w.CANCEL_CONNECTION_REQUEST:
                    Events.emit('cancel', id=cid, size=len(pkt))
                else:
                    Events.emit('main_packet', id=cid, type=t)
        except (ConnectionError, OSError, ValueError) as e:
            Events.emit('main_closed', id=cid, why=type(e).__name__)
        finally:
            with self.lock:
                if self.clients.get(cid, {}).get('main') is conn:
                    del self.clients[cid]

    def serve_hole(self, conn, bound_addr):
        reg, serial = self.register(conn, w.SERVER_INFO_HOLE, bound_addr)
        if not reg:
            return
        peer = conn.getpeername()
        try:
            p = w.decode(w.recv_packet(conn))
            if p['type'] == w.REQ_CONN_CLIENT:
                self.request(conn, reg, serial, peer, p)
            elif p['type'] == w.ABOUT_TO_MAKE_HOLE:
                Events.emit('about_to_make_hole', serial1=p['serial1'], peer_serial=p['peer_serial'],
                            serial3=p['serial3'], peer=p['peer_name'])
                with self.lock:
                    req = self.requests.get(p['serial3'])
                    if req:
                        req['b_hole'] = (peer[0], peer[1], serial, reg['client_id'])
                        req['b_known'].set()
            while conn.recv(4096):
                pass
        except (ConnectionError, OSError, ValueError):
            pass
        Events.emit('hole_closed', id=reg['client_id'])

    def request(self, conn, reg, hole_serial, peer, p):
        a = self.args
        self.requests_seen += 1
        Events.emit('request', id=reg['client_id'], target=p['target'], timeout=p['timeout'],
                    main_serial=p['main_serial'])
        with self.lock:
            target = self.clients.get(p['target'])
        result = 3 if target else 1
        if a.request_result is not None:
            result = a.request_result
        conn.sendall(w.encode('ReqConnResult', type=w.REQ_CONN_RESULT, result=result, target=p['target']))
        if result != 3 or not target:
            return
        serial3 = self.next_serial()
        with self.lock:
            self.requests[serial3] = dict(a_hole=conn, a_id=reg['client_id'], b_known=threading.Event())
        wait = a.wait_override if a.wait_override is not None else p['timeout']
        serial1, peer_serial = p['main_serial'], hole_serial
        if a.wrong_serials:
            # Serials that match nothing this server gave out; the target only echoes them.
            serial1, peer_serial = serial1 ^ 0x5A5A5A5A, peer_serial + 700000
        Events.emit('make_hole_sent', to=p['target'], serial1=serial1, peer_serial=peer_serial, serial3=serial3)
        pkt = w.encode('MakeHole', type=w.SERVER_REQUEST_MAKE_HOLE, serial1=serial1,
                       peer_serial=peer_serial, serial3=serial3, peer_public_addr=peer[0],
                       peer_public_port=peer[1], peer_local_addr=reg['local_addr'],
                       peer_local_port=reg['local_port'], peer_name=reg['client_id'], wait=wait)
        self.send(target['main'], pkt, target['send_lock'])

    def direct_connect(self, serial3):
        if self.args.no_direct:
            return
        with self.lock:
            req = self.requests.get(serial3)
        # The target's two sessions are served by different threads: its hole
        # notice may still be on its way when its ready notice arrives.
        if not req or not req['b_known'].wait(5):
            return
        addr, port, serial, bid = req['b_hole']
        if self.args.direct_port is not None:
            # Once: the swapped request that follows gets the true port.
            port, self.args.direct_port = self.args.direct_port, None
        req['a_hole'].sendall(w.encode('DirectConnect', type=w.TCP_DIRECT_CONNECT, target_serial=serial,
                                       target_addr=addr, target_port=port, target_name=bid))
        Events.emit('direct_connect', addr=addr, port=port)

    def accept_loop(self, listener, handler, bound_addr):
        while True:
            conn, _ = listener.accept()
            if self.args.silent:
                # Accept and say nothing, but note what arrives.
                threading.Thread(target=self.silent, args=(conn,), daemon=True).start()
                continue
            threading.Thread(target=handler, args=(conn, bound_addr), daemon=True).start()

    def silent(self, conn):
        try:
            while True:
                data = conn.recv(4096)
                if not data:
                    break
                if len(data) >= 4:
                    Events.emit('silent_got', type=struct.unpack_from('<i', data)[0], size=len(data))
        except OSError:
            pass


def listen(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(64)
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--addr', action='append', help='listen address (loopback by default)')
    ap.add_argument('--main-port', type=int, default=0)
    ap.add_argument('--hole-port', type=int, default=0)
    ap.add_argument('--reg-name', default='Glanceframe')
    ap.add_argument('--password', default='DozivAzizar')
    ap.add_argument('--register-result', type=int)
    ap.add_argument('--request-result', type=int)
    ap.add_argument('--redirect-from', help='registrations arriving at this address are redirected')
    ap.add_argument('--redirect-to')
    ap.add_argument('--silent', action='store_true', help='accept connections, never answer')
    ap.add_argument('--drop-after-info', action='store_true')
    ap.add_argument('--oversize-fields', action='store_true', help='unterminated text fields')
    ap.add_argument('--unknown-command', action='store_true', help='send an unknown packet type')
    ap.add_argument('--no-direct', action='store_true', help='never send the peer address')
    ap.add_argument('--direct-port', type=int, help='announce this port once instead of the real one')
    ap.add_argument('--wait-override', type=int, help='wait time-out sent with forwarded requests')
    ap.add_argument('--wrong-serials', action='store_true', help='forward requests with unknown serials')
    args = ap.parse_args()
    addrs = args.addr or ['127.0.0.1']
    server = Server(args)
    main_port, hole_port = args.main_port, args.hole_port
    listeners = []
    for addr in addrs:
        m = listen(addr, main_port)
        main_port = m.getsockname()[1]
        h = listen(addr, hole_port)
        hole_port = h.getsockname()[1]
        listeners += [(m, server.serve_main, addr), (h, server.serve_hole, addr)]
    for sock, handler, addr in listeners:
        threading.Thread(target=server.accept_loop, args=(sock, handler, addr), daemon=True).start()
    print('READY main=%d hole=%d' % (main_port, hole_port), flush=True)
    try:
        sys.stdin.read()  # ends when the test closes our input
    except KeyboardInterrupt:
        pass


if __name__ == '__main__':
    main()
