"""ipmitool's "dummy" interface protocol, spoken directly on its socket.

A request is a 16-byte header (netfn, lun, cmd, target_cmd: u8 each;
data_len: u16 native-endian; 2 pad bytes; 8 bytes of a pointer value) and
data_len data bytes. A reply is a 24-byte header (netfn, cmd, seq, lun,
ccode: u8 each; 3 pad; data_len: i32; 4 pad; 8 bytes of a pointer value)
and data_len data bytes. netfn 0x3F cmd 0xFF without data says goodbye.
"""

import socket
import struct
from typing import NamedTuple

REQUEST = struct.Struct("=BBBBH2x8x")
REPLY = struct.Struct("=BBBBB3xi4x8x")
GOODBYE = (0x3F, 0xFF)


class Reply(NamedTuple):
    netfn: int
    cmd: int
    seq: int
    lun: int
    cc: int
    data: bytes


def pack_request(netfn, cmd, data=b"", lun=0, data_len=None):
    """Header and data of a request; data_len may lie, for malformed tests."""
    data = bytes(data)
    size = len(data) if data_len is None else data_len
    return REQUEST.pack(netfn, lun, cmd, 0, size) + data


def parse_reply_header(header):
    """(netfn, cmd, seq, lun, cc, data_len) of a 24-byte reply header."""
    return REPLY.unpack(header)


def recv_exact(sock, count):
    chunks = []
    while count:
        chunk = sock.recv(count)
        if not chunk:
            raise EOFError("socket closed before the whole reply arrived")
        chunks.append(chunk)
        count -= len(chunk)
    return b"".join(chunks)


def read_reply(sock):
    netfn, cmd, seq, lun, cc, size = parse_reply_header(recv_exact(sock, REPLY.size))
    if size < 0 or size > 1024:
        raise ValueError(f"reply data_len {size} out of range")
    return Reply(netfn, cmd, seq, lun, cc, recv_exact(sock, size))


def connect(path, timeout=10.0):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.connect(path)
    return sock


def transact(sock, netfn, cmd, data=b"", lun=0):
    sock.sendall(pack_request(netfn, cmd, data, lun))
    return read_reply(sock)


def goodbye(sock):
    sock.sendall(pack_request(*GOODBYE))
