#!/usr/bin/python3
"""The systemctl stand-in's call to the simulated BMC's service manager:

    unit_control.py SOCKET VERB UNIT

sends "VERB UNIT" to the launcher's socket (sim/lan.py, UnitControl) and
waits until the service manager has done it; exit 0 when it answers "ok".
"""

import socket
import sys


def main(argv):
    if len(argv) != 4:
        print("usage: unit_control.py SOCKET VERB UNIT", file=sys.stderr)
        return 2
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(60)
        sock.connect(argv[1])
        sock.sendall(f"{argv[2]} {argv[3]}\n".encode())
        answer = sock.makefile("r").readline().strip()
    if answer != "ok":
        print(f"unit control: {answer or 'no answer'}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
