"""A small TFTP server of the simulated network (RFC 1350, read requests only),
on loopback at a port of its own, in a thread: it serves the files it was
given, block by block as each is acknowledged, answers "File not found" for
others, and logs every read request.
silent=True makes it a socket that never answers."""

import socket
import threading


class TftpServer:
    def __init__(self, files=None, silent=False, address="127.0.0.1"):
        self.files = dict(files or {})
        self.silent = silent
        self.address = address
        self.requests = []
        self.aborted = []
        # The files sent whole, each once its last block was acknowledged.
        self.completed = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 0))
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
                self._send(name, peer)
            else:
                self.sock.sendto(b"\x00\x05\x00\x01File not found\x00", peer)

    def _send(self, name, peer):
        """The file's blocks, each once its previous one was acknowledged,
        until a short block, an error (a reader that wanted only the first
        block) or silence."""
        content = self.files[name]
        # A real server answers from a port of its transfer's own.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as data:
            data.bind((self.address, 0))
            data.settimeout(2)
            block = 1
            while True:
                chunk = content[(block - 1) * 512:block * 512]
                data.sendto(b"\x00\x03" + block.to_bytes(2, "big") + chunk, peer)
                try:
                    reply, _ = data.recvfrom(65536)
                except socket.timeout:
                    return
                if reply[:2] == b"\x00\x05":
                    self.aborted.append(peer)
                    return
                if reply[:2] != b"\x00\x04" or reply[2:4] != block.to_bytes(2, "big"):
                    return
                if len(chunk) < 512:
                    self.completed.append(name)
                    return
                block += 1
