"""A small TFTP server of the simulated network (RFC 1350, read requests only),
on loopback at a port of its own, in a thread: it serves the files it was
given, answers "File not found" for others, and logs every read request.
silent=True makes it a socket that never answers."""

import socket
import threading


class TftpServer:
    def __init__(self, files=None, silent=False):
        self.files = dict(files or {})
        self.silent = silent
        self.requests = []
        self.aborted = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.sock.close()

    def _serve(self):
        while not self._stop.is_set():
            try:
                packet, peer = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            if packet[:2] == b"\x00\x05":
                self.aborted.append(peer)
                continue
            if packet[:2] != b"\x00\x01":
                continue
            name = packet[2:].split(b"\x00", 1)[0]
            self.requests.append(name)
            if self.silent:
                continue
            if name in self.files:
                # A real server answers from a port of its transfer's own.
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as data:
                    data.bind(("127.0.0.1", 0))
                    data.sendto(b"\x00\x03\x00\x01" + self.files[name][:512], peer)
                    data.settimeout(2)
                    try:
                        reply, _ = data.recvfrom(65536)
                        if reply[:2] == b"\x00\x05":
                            self.aborted.append(peer)
                    except socket.timeout:
                        pass
            else:
                self.sock.sendto(b"\x00\x05\x00\x01File not found\x00", peer)
