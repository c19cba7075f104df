"""Records of the journal's native protocol, as sd_journal_send writes them.

A datagram is a sequence of fields, each either "KEY=VALUE\\n" or, for a
value holding a newline, "KEY\\n", a 64-bit little-endian length, the value
and "\\n". A record too big for one datagram arrives as a memfd passed with
SCM_RIGHTS and an empty payload.
"""

import array
import os
import socket
import struct


def parse_record(payload):
    """Dict of field name to value (str) of one native-protocol record."""
    fields = {}
    pos = 0
    while pos < len(payload):
        eol = payload.index(b"\n", pos)
        line = payload[pos:eol]
        if b"=" in line:
            key, value = line.split(b"=", 1)
            pos = eol + 1
        else:
            key = line
            (size,) = struct.unpack_from("<Q", payload, eol + 1)
            start = eol + 1 + 8
            value = payload[start : start + size]
            if payload[start + size : start + size + 1] != b"\n":
                raise ValueError(f"field {key!r} is not terminated")
            pos = start + size + 1
        fields[key.decode()] = value.decode(errors="replace")
    return fields


class Capture:
    """A datagram socket bound where the daemon sends its journal records."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.records = []

    def drain(self, timeout=0.0):
        """Collects what arrived; waits up to timeout for the first one."""
        if timeout > 0:
            self.sock.settimeout(timeout)
        else:
            self.sock.setblocking(False)
        while True:
            try:
                payload = self._receive()
            except (BlockingIOError, socket.timeout):
                return self.records
            self.records.append(parse_record(payload))
            self.sock.setblocking(False)

    def _receive(self):
        fds = array.array("i")
        payload, ancillary, _, _ = self.sock.recvmsg(
            1 << 20, socket.CMSG_LEN(fds.itemsize)
        )
        for level, kind, data in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fds.frombytes(data[: len(data) - (len(data) % fds.itemsize)])
        for fd in fds:
            try:
                payload = os.pread(fd, os.fstat(fd).st_size, 0)
            finally:
                os.close(fd)
        return payload

    def close(self):
        self.sock.close()
