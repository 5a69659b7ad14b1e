"""Records of the rendezvous protocol and the relay frames, shared by the test
server and the test recorder. 32-bit little-endian integers, fixed zero-terminated
text fields."""

import socket
import struct
import threading

SERVER_INFO_MAIN = 1
SERVER_INFO_HOLE = 2
REGISTER = 3
REGISTER_RESULT = 4
REQ_CONN_CLIENT = 5
REQ_CONN_RESULT = 6
SERVER_REQUEST_MAKE_HOLE = 7
ABOUT_TO_MAKE_HOLE = 8
HOLE_LISTEN_READY = 9
TCP_DIRECT_CONNECT = 10
CONNECTED_TO_TARGET_OK = 11
REQUEST_SWAP_AB_POSITION = 12
CLIENT_KEEP_ALIVE = 13
VIRTUAL_SERVER_HANDSHAKE = 14
CANCEL_CONNECTION_REQUEST = 15

SIZES = {1: 108, 2: 108, 3: 204, 4: 40, 5: 76, 6: 76, 7: 172, 8: 80, 9: 80, 10: 108,
         11: 12, 12: 148, 13: 12, 14: 20, 15: 8}

TAG_CLOSED = -99999
TAG_HANDSHAKE = -99998
TAG_KEEP_ALIVE = -99997
TAG_ACK_OK = -99996
TAG_ACK_FAIL = -99995
MAX_PAYLOAD = 4088

# Field layouts: (name, kind, width); kind 'i' signed, 'u' unsigned, 's' text.
LAYOUTS = {
    'ServerInfo': [('type', 'i', 4), ('public_addr', 's', 32), ('public_port', 'u', 4),
                   ('serial', 'u', 4), ('name', 's', 64)],
    'Register': [('type', 'i', 4), ('local_addr', 's', 32), ('local_port', 'u', 4),
                 ('reg_name', 's', 32), ('client_id', 's', 64), ('password', 's', 32),
                 ('version', 's', 32), ('version_number', 'u', 4)],
    'RegisterResult': [('type', 'i', 4), ('result', 'i', 4), ('redirect', 's', 32)],
    'ReqConnClient': [('type', 'i', 4), ('main_serial', 'u', 4), ('timeout', 'u', 4),
                      ('target', 's', 64)],
    'ReqConnResult': [('type', 'i', 4), ('result', 'i', 4), ('unused', 'u', 4),
                      ('target', 's', 64)],
    'MakeHole': [('type', 'i', 4), ('serial1', 'u', 4), ('peer_serial', 'u', 4),
                 ('serial3', 'u', 4), ('peer_public_addr', 's', 32), ('peer_public_port', 'u', 4),
                 ('peer_local_addr', 's', 32), ('peer_local_port', 'u', 4),
                 ('peer_name', 's', 80), ('wait', 'u', 4)],
    'HoleNotice': [('type', 'i', 4), ('serial1', 'u', 4), ('peer_serial', 'u', 4),
                   ('serial3', 'u', 4), ('peer_name', 's', 64)],
    'DirectConnect': [('type', 'i', 4), ('target_serial', 'u', 4), ('target_addr', 's', 32),
                      ('target_port', 'u', 4), ('target_name', 's', 64)],
    'ConnectedOk': [('type', 'i', 4), ('main_serial', 'u', 4), ('hole_serial', 'u', 4)],
    'Swap': [('type', 'i', 4), ('main_serial', 'u', 4), ('hole_serial', 'u', 4), ('zero', 'u', 4),
             ('target_serial', 'u', 4), ('requester', 's', 64), ('target', 's', 64)],
    'KeepAlive': [('type', 'i', 4), ('main_serial', 'u', 4), ('idle', 'u', 4)],
    'Handshake': [('type', 'i', 4), ('port', 'u', 4), ('sock', 'i', 4), ('gf_serial', 'u', 4),
                  ('dvr_serial', 'u', 4)],
    'Cancel': [('type', 'i', 4), ('zero', 'u', 4)],
}
BY_TYPE = {1: 'ServerInfo', 2: 'ServerInfo', 3: 'Register', 4: 'RegisterResult',
           5: 'ReqConnClient', 6: 'ReqConnResult', 7: 'MakeHole', 8: 'HoleNotice',
           9: 'HoleNotice', 10: 'DirectConnect', 11: 'ConnectedOk', 12: 'Swap',
           13: 'KeepAlive', 14: 'Handshake', 15: 'Cancel'}


def encode(layout, terminate=True, **values):
    """Packs a record. With terminate=False, texts may fill their whole field (a
    fault switch: an unterminated field)."""
    out = bytearray()
    for name, kind, width in LAYOUTS[layout]:
        v = values.get(name, 0 if kind != 's' else b'')
        if kind == 'i':
            out += struct.pack('<i', v)
        elif kind == 'u':
            out += struct.pack('<I', v & 0xFFFFFFFF)
        else:
            if isinstance(v, str):
                v = v.encode()
            limit = width - 1 if terminate else width
            v = v[:limit]
            out += v + b'\0' * (width - len(v))
    return bytes(out)


def decode(data):
    ptype = struct.unpack_from('<i', data, 0)[0]
    layout = BY_TYPE[ptype]
    values, off = {}, 0
    for name, kind, width in LAYOUTS[layout]:
        if kind == 'i':
            values[name] = struct.unpack_from('<i', data, off)[0]
        elif kind == 'u':
            values[name] = struct.unpack_from('<I', data, off)[0]
        else:
            values[name] = data[off:off + width].split(b'\0', 1)[0].decode('latin-1')
        off += width
    return values


def recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise ConnectionError('closed')
        buf += chunk
    return bytes(buf)


def recv_packet(sock):
    head = recv_exact(sock, 4)
    ptype = struct.unpack('<i', head)[0]
    if ptype not in SIZES:
        raise ValueError('unknown packet type %d' % ptype)
    return head + recv_exact(sock, SIZES[ptype] - 4)


def default_key_answer(key):
    """The recorder's answer to the viewer's key; the library's default rule."""
    x = (key ^ 0x4E415454) & 0xFFFFFFFF
    x = ((x << 7) | (x >> 25)) & 0xFFFFFFFF
    return (x + 0x13579BDF) & 0xFFFFFFFF


def reuse_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    return s


class Events:
    """Event lines on stdout, which the tests read: 'EVENT name k=v ...'."""
    lock = threading.Lock()

    @staticmethod
    def emit(event, **fields):
        text = ' '.join('%s=%s' % (k, v) for k, v in fields.items())
        with Events.lock:
            print("EVENT %s %s" % (event, text), flush=True)
