"""The TFTP pre-flight check: does the server hand out the image at all?"""

import time


TFTP_PORT = 69
TFTP_CHECK_SECONDS = 3.0
TFTP_RETRY_SECONDS = 1.0
TFTP_ERRORS = {
    0: "error", 1: "file not found", 2: "access violation", 3: "disk full",
    4: "illegal operation", 5: "unknown transfer", 6: "file already exists",
    7: "no such user", 8: "option refused",
}


def tftp_read_request(name):
    """A TFTP read request (RFC 1350) for a file, in octet mode."""
    return b"\x00\x01" + name + b"\x00octet\x00"


def tftp_abort():
    """The ERROR packet that ends a transfer once its first block came."""
    return b"\x00\x05\x00\x00pre-flight check done\x00"


def tftp_verdict(packet):
    """What a packet from the server says about the file: "ok" (its first
    block), an error text, or None (not an answer to a read request)."""
    if len(packet) >= 4 and packet[:4] == b"\x00\x03\x00\x01":
        return "ok"
    if len(packet) >= 4 and packet[:2] == b"\x00\x05":
        code = int.from_bytes(packet[2:4], "big")
        text = packet[4:].split(b"\x00", 1)[0].decode("utf-8", "replace")
        return "%s (TFTP error %d%s)" % (text or TFTP_ERRORS.get(code, "error"), code,
                                         ", %s" % TFTP_ERRORS[code] if text and code in
                                         TFTP_ERRORS else "")
    return None


def tftp_check(server, name, port=TFTP_PORT, seconds=TFTP_CHECK_SECONDS):
    """None when the server sends the file's first block to this machine;
    otherwise why not, in one clause."""
    import socket  # only for the check

    where = "the TFTP server %s" % server
    deadline = time.monotonic() + seconds
    # Not connected: the server answers from a port of the transfer's own.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        next_send = 0.0
        while True:
            now = time.monotonic()
            if now >= deadline:
                return "%s did not answer a read request for %s within %g s" % (
                    where, name.decode("utf-8", "backslashreplace"), seconds)
            try:
                if now >= next_send:
                    sock.sendto(tftp_read_request(name), (server, port))
                    next_send = now + TFTP_RETRY_SECONDS
                sock.settimeout(max(0.01, min(next_send, deadline) - now))
                packet, peer = sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError as err:
                return "%s cannot be reached: %s" % (where, err.strerror or err)
            if peer[0] != server:
                continue
            verdict = tftp_verdict(packet)
            if verdict == "ok":
                sock.sendto(tftp_abort(), peer)
                return None
            if verdict is not None:
                return "%s answers: %s" % (where, verdict)
