"""Records of the journal's native protocol, as sd_journal_send writes them.

A datagram is a sequence of fields, each either "KEY=VALUE\\n" or, for a
value holding a newline, "KEY\\n", a 64-bit little-endian length, the value
and "\\n". A record too big for one datagram arrives as a memfd passed with
SCM_RIGHTS and an empty payload.
"""

import array
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time

from sim.process import end_process, program, program_env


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
    """Receives the daemon's journal records at the socket path, as journald
    would: all the time, in a process of its own.

    The socket's queue is short (net.unix.max_dgram_qlen) and a sender
    blocks once it is full, so a capture that is read only when a test asks
    would wedge the daemon after a handful of records; a reader thread here
    would take this interpreter's lock while a test times a reply. The sink
    process appends each record as one JSON line to a log, which drain()
    reads.
    """

    def __init__(self, path, log_path=None, ready_timeout=10.0,
                 preexec_fn=None):
        self.path = path
        self.log_path = log_path or path + ".jsonl"
        self.records = []
        self._offset = 0
        self.proc = subprocess.Popen(
            program("journal", path, self.log_path, python=sys.executable),
            stdin=subprocess.DEVNULL, env=program_env(os.environ), start_new_session=True,
            preexec_fn=preexec_fn,
        )
        deadline = time.monotonic() + ready_timeout
        while not os.path.exists(self.log_path):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError(f"journal capture at {path} did not start")
            time.sleep(0.01)

    def _read_new(self):
        try:
            with open(self.log_path, "rb") as log:
                log.seek(self._offset)
                chunk = log.read()
        except FileNotFoundError:
            return 0
        complete = chunk[: chunk.rfind(b"\n") + 1]
        self._offset += len(complete)
        lines = complete.splitlines()
        self.records.extend(json.loads(line) for line in lines)
        return len(lines)

    def sync(self, timeout=10.0):
        """Every record sent before this call: a marker record sent to the
        socket now is queued behind them, so once the sink has logged it,
        they are logged too. The marker itself is left out."""
        marker = f"_SIM_SYNC={time.monotonic_ns()}"
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
            sock.sendto(marker.encode() + b"\n", self.path)
        key, value = marker.split("=", 1)
        deadline = time.monotonic() + timeout
        while not any(r.get(key) == value for r in self.records):
            if time.monotonic() > deadline:
                raise RuntimeError("the journal capture missed its marker")
            self._read_new()
            time.sleep(0.01)
        self.records = [r for r in self.records if "_SIM_SYNC" not in r]
        return self.records

    def drain(self, timeout=0.0):
        """Every record so far; waits up to timeout when none is new."""
        deadline = time.monotonic() + timeout
        while not self._read_new() and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.records

    def close(self):
        end_process(self.proc)


def receive(sock):
    """The payload of one record, also when it came as a memfd."""
    fds = array.array("i")
    payload, ancillary, _, _ = sock.recvmsg(1 << 20, socket.CMSG_LEN(fds.itemsize))
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(data[: len(data) - (len(data) % fds.itemsize)])
    for fd in fds:
        try:
            payload = os.pread(fd, os.fstat(fd).st_size, 0)
        finally:
            os.close(fd)
    return payload


def sink(path, log_path):
    """Binds the socket, then logs every record until SIGTERM."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    with open(log_path, "ab", buffering=0) as log:
        while True:
            payload = receive(sock)
            try:
                record = parse_record(payload)
            except (ValueError, struct.error) as e:
                record = {"_UNPARSED": payload.hex(), "_ERROR": str(e)}
            log.write(json.dumps(record).encode() + b"\n")


if __name__ == "__main__":
    sink(sys.argv[1], sys.argv[2])
