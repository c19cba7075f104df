"""The fault matrix of the unit files: each file the provider reads and
rewrites, missing, unreadable (mode 000, the daemon without the
capabilities that let root read through modes), on a read-only mount, on a
full file system, holding no line for the port, and a FIFO in its place.
Each cell reads the port (sub-command 5), asks for a new one (sub-command
7), reads again, and checks the file as the daemon sees it, and that the
daemon keeps serving.
"""

import stat

import os
from pathlib import Path

import pytest

from sim.protocol import GET_PROTOCOL_STATE, SET_PROTOCOL_PORT, iana_bytes

import faults

NEW_PORT = 2200

# service byte, file, its text here (a port other than the default, so a
# read of the file and the fallback differ), the port in it, the default.
FILES = {
    "ssh": (0, "dropbear.socket",
            "[Socket]\nListenStream=2022\nAccept=yes\n", 2022, 22),
    "ipmi": (1, "phosphor-ipmi-net@.socket",
             "[Socket]\nListenDatagram=1623\n", 1623, 623),
    "snmp": (4, "snmpd.service",
             '[Service]\nEnvironment=OPTIONS="-Ls0-6d 1161"\n', 1161, 161),
}

# The same files with nothing to put a port in.
NO_PORT_LINE = {
    "ssh": "[Socket]\n#ListenStream=2022\nAccept=yes\n",
    "ipmi": "[Socket]\nListenStream=1623\n",
    "snmp": "[Service]\nExecStart=/usr/sbin/snmpd -Ls0-6d 1161\n",
}

REFUSED = (0xC1, b"\xc1")

# fault: (port read before and after the set: "file" or "default",
#         what the set's answer is, whether the file ends up rewritten)
MATRIX = {
    "missing": ("default", REFUSED, False),
    "unreadable": ("default", REFUSED, False),
    "unwritable": ("file", REFUSED, False),
    "disk-full": ("file", REFUSED, False),
    "no-port-line": ("default", REFUSED, False),
    "not-regular": ("default", REFUSED, False),
}


def state_and_port(bmc, iana, service):
    prefix = iana_bytes(iana)
    cc, data = bmc.frame(*faults.OEM_COMMAND, prefix + bytes([GET_PROTOCOL_STATE, service]))
    assert cc == 0 and data[:3] == prefix and len(data) == 6
    return int.from_bytes(data[4:6], "little")


def set_port(bmc, iana, service, port):
    prefix = iana_bytes(iana)
    cc, data = bmc.frame(*faults.OEM_COMMAND,
                         prefix + bytes([SET_PROTOCOL_PORT, service]) + port.to_bytes(2, "little"))
    assert data[:3] == prefix
    return cc, data[3:]


def daemon_view(bmc):
    """The unit directory as the daemon sees it, in its mount namespace."""
    return Path(f"/proc/{bmc.daemon_pid}/root/lib/systemd/system")


@pytest.mark.parametrize("fault", list(MATRIX))
@pytest.mark.parametrize("unit", list(FILES))
def test_unit_file_cell(make_bmc, libtarvex, iana, unit, fault):
    service, name, text, file_port, default_port = FILES[unit]
    read, set_answer, rewritten = MATRIX[fault]
    if fault == "no-port-line":
        text = NO_PORT_LINE[unit]
    unit_files = {name: None if fault in ("missing", "not-regular") else text}
    env = {"UNIT_FAULT_FILE": name}
    bmc = make_bmc(providers=[libtarvex], unit_files=unit_files, env=env,
                   daemon_wrapper=faults.unit_fault_wrapper(fault))
    view = daemon_view(bmc)
    before = sorted(p.name for p in view.iterdir())

    expected = file_port if read == "file" else default_port
    assert state_and_port(bmc, iana, service) == expected
    assert set_port(bmc, iana, service, NEW_PORT) == set_answer
    assert state_and_port(bmc, iana, service) == (NEW_PORT if rewritten else expected)

    # Nothing half-written is left: the file as it was, no temporary.
    assert sorted(p.name for p in view.iterdir()) == before
    if fault == "missing":
        assert not (view / name).exists()
    elif fault == "not-regular":
        assert stat.S_ISFIFO((view / name).stat().st_mode)
    elif fault != "unreadable":
        assert (view / name).read_text() == text
    else:
        os.chmod(bmc.unit_file(name), 0o644)
        assert bmc.unit_file(name).read_text() == text
    assert faults.still_serving(bmc, iana)


@pytest.mark.parametrize("unit", list(FILES))
def test_unit_file_rewrite_without_faults(make_bmc, libtarvex, iana, unit):
    """The same wrapper with no fault rewrites the file: the cells above
    fail for the fault, not for the way the daemon is started."""
    service, name, text, file_port, _ = FILES[unit]
    bmc = make_bmc(providers=[libtarvex], unit_files={name: text},
                   env={"UNIT_FAULT_FILE": name},
                   daemon_wrapper=faults.unit_fault_wrapper("none"))
    assert state_and_port(bmc, iana, service) == file_port
    assert set_port(bmc, iana, service, NEW_PORT) == (0, b"\x00")
    assert state_and_port(bmc, iana, service) == NEW_PORT
    assert str(NEW_PORT) in (daemon_view(bmc) / name).read_text()
