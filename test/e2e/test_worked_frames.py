"""Every worked frame of docs/commands.md, sent to the real daemon with
libtarvex loaded: through real ipmitool, over D-Bus from the intra-BMC
channel and over the session channel eth0 at Administrator, each answer
byte for byte as the document shows it; and below Administrator the real
router refuses each of them before any BMC service or systemctl is reached.

The frames are read from the document itself, so an edited example is
checked as it now reads. The document writes them with the default IANA
number; a build configured with another one gets its own bytes in their
place."""

import re
from pathlib import Path
from typing import NamedTuple

import pytest

from sim.protocol import (OEM, OEM_CMD, PRIV_ADMIN, PRIV_CALLBACK, PRIV_OPERATOR, PRIV_USER,
                          iana_bytes)

COMMANDS_MD = Path(__file__).resolve().parents[2] / "docs" / "commands.md"
DOC_IANA = bytes([0x01, 0xFF, 0x7F])

# A sub-command's table row: | example | `tarvexctl ...` ...: request `..`, answer 0xNN `..` |
EXAMPLE_ROW = re.compile(
    r"^\| example \| `(?P<tool>tarvexctl [^`]+)`.*?: request `(?P<request>[0-9A-Fa-f ]+)`, "
    r"answer (?P<cc>0x[0-9A-Fa-f]{2}) `(?P<answer>[0-9A-Fa-f ]+)`", re.M)
# What `tarvexctl --raw` prints of one exchange.
RAW_EXCHANGE = re.compile(
    r"^> netfn (?P<netfn>0x[0-9a-f]{2}) cmd (?P<cmd>0x[0-9a-f]{2}) "
    r"data: (?P<request>[0-9a-f ]+)\n"
    r"< cc (?P<cc>0x[0-9a-f]{2}) data: (?P<answer>[0-9a-f ]+)$", re.M)


class Frame(NamedTuple):
    name: str
    netfn: int
    cmd: int
    request: bytes
    cc: int
    answer: bytes


def hex_bytes(text):
    return bytes(int(tok, 16) for tok in text.split())


def worked_frames():
    """Each worked frame of the document, in its order."""
    text = COMMANDS_MD.read_text()
    frames = []
    for m in EXAMPLE_ROW.finditer(text):
        frames.append(Frame(m["tool"], OEM, OEM_CMD, hex_bytes(m["request"]),
                            int(m["cc"], 16), hex_bytes(m["answer"])))
    for m in RAW_EXCHANGE.finditer(text):
        frames.append(Frame(f"raw {m['request'].strip()}", int(m["netfn"], 16),
                            int(m["cmd"], 16), hex_bytes(m["request"]), int(m["cc"], 16),
                            hex_bytes(m["answer"])))
    return frames


FRAMES = worked_frames()

# The BMC the examples describe: a 300 W threshold, two supplies drawing
# 635 W in all, password level 3 with length 8, services and units as the
# simulated BMC starts them (SSH and IPMI over LAN active on their default
# ports), a download service that takes the request.
DOCUMENTED_SERVICES = {
    "object_mapper": {},
    "psu_sensors": {"parameters": {"sensors": [["PSU0_Input_Power", 300.6],
                                               ["PSU1_Input_Power", 334.7]]}},
    "inband": {"parameters": {"power_thd": 300}},
    "software_updater": {},
    "bmc_state": {},
    "user_manager": {"parameters": {"complexity": 3, "min_length": 8}},
    "download": {"parameters": {"notify": False}},
}

# Their bus names: a refused request must reach none of them.
BACKENDS = [
    "xyz.openbmc_project.ObjectMapper",
    "xyz.openbmc_project.PSUSensor",
    "xyz.openbmc_project.Smbios.MDR_V2",
    "xyz.openbmc_project.Software.BMC.Updater",
    "xyz.openbmc_project.State.BMC",
    "xyz.openbmc_project.User.Manager",
    "xyz.openbmc_project.Software.Download",
]


@pytest.fixture
def with_iana(iana):
    """The frame's bytes with the build's IANA number where the document
    has the default one."""
    ours = iana_bytes(iana)

    def replace(data):
        assert data[:3] == DOC_IANA, data.hex(" ")
        return ours + data[3:]

    return replace


def test_the_document_has_a_worked_frame_of_every_sub_command():
    oem = [f.request for f in FRAMES if (f.netfn, f.cmd) == (OEM, OEM_CMD)]
    assert sorted({data[3] for data in oem}) == list(range(10))
    # The --raw listing is read too.
    assert any(f.name.startswith("raw ") for f in FRAMES)


@pytest.mark.parametrize("frame", FRAMES, ids=[f.name for f in FRAMES])
def test_worked_frame_answers_as_documented(make_bmc, libtarvex, with_iana, frame):
    bmc = make_bmc(providers=[libtarvex], services=DOCUMENTED_SERVICES)
    data, expected = with_iana(frame.request), (frame.cc, with_iana(frame.answer))
    # Each way in gets the same bytes; the later sends of a write find the
    # state the first one left, which the documented answer does not
    # depend on. ipmitool shows the data of a code 0x00 only.
    shown = expected if frame.cc == 0 else (frame.cc, b"")
    assert bmc.ipmitool_raw(frame.netfn, frame.cmd, data) == shown
    assert bmc.execute(frame.netfn, frame.cmd, data) == expected
    assert bmc.session_execute(frame.netfn, frame.cmd, data,
                               privilege=PRIV_ADMIN) == expected


BELOW_ADMIN = [PRIV_CALLBACK, PRIV_USER, PRIV_OPERATOR]


def test_below_administrator_every_frame_is_refused_unseen(make_bmc, libtarvex, with_iana,
                                                           bus_monitor):
    bmc = make_bmc(providers=[libtarvex], services=DOCUMENTED_SERVICES)
    mon = bus_monitor(bmc, BACKENDS)
    for privilege in BELOW_ADMIN:
        for frame in FRAMES:
            data = with_iana(frame.request)
            assert bmc.session_execute(frame.netfn, frame.cmd, data, privilege=privilege) == (
                0xD4, data[:3]), (privilege, frame.name)
    assert mon.calls() == []
    assert bmc.systemctl_calls() == []
