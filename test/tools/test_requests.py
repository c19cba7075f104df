"""The exact bytes each command sends, and how its answer is decoded."""

import pytest

from conftest import IANA, ok
OEM = (0x2E, 0x05)
APP = 0x06

# command line, (netfn, cmd, data) sent, answer data, JSON fields, human text
COMMANDS = [
    (["power", "get"], OEM + (IANA + b"\x02",), IANA + b"\x7b\x02",
     {"power_watts": 635}, "Power input: 635 W"),
    (["threshold", "get"], OEM + (IANA + b"\x01",), IANA + b"\x2c\x01",
     {"threshold_watts": 300}, "Power threshold: 300 W"),
    (["threshold", "set", "300"], OEM + (IANA + b"\x00\x2c\x01",), IANA,
     {"threshold_watts": 300}, "Power threshold set to 300 W"),
    (["threshold", "set", "65535"], OEM + (IANA + b"\x00\xff\xff",), IANA,
     {"threshold_watts": 65535}, "set to 65535 W"),
    (["threshold", "set", "0x0"], OEM + (IANA + b"\x00\x00\x00",), IANA,
     {"threshold_watts": 0}, "set to 0 W"),
    (["--yes", "factory-reset"], OEM + (IANA + b"\x03\x00",), IANA,
     {"factory_reset": "requested"}, "restores its factory settings and reboots"),
    (["--no-tftp-check", "firmware", "update", "192.168.1.10", "fw.tar"],
     OEM + (IANA + bytes.fromhex("0400c0a8010a06") + b"fw.tar",), IANA + b"\x00\x00",
     {"server": "192.168.1.10", "file": "fw.tar"}, "tftp://192.168.1.10/fw.tar"),
    (["--no-tftp-check", "firmware", "update", "10.0.0.1", "a"],
     OEM + (IANA + bytes.fromhex("04000a00000101") + b"a",), IANA + b"\x00\x00",
     {"server": "10.0.0.1", "file": "a"}, "tftp://10.0.0.1/a"),
    (["service", "status", "ipmi"], OEM + (IANA + b"\x05\x01",), IANA + b"\x01\x6f\x02",
     {"services": [{"service": "ipmi", "name": "IPMI over LAN", "active": True,
                    "state": "enabled", "port": 623, "completion_code": 0}]},
     "ipmi     IPMI over LAN      enabled   623"),
    (["service", "status", "KVM"], OEM + (IANA + b"\x05\x03",), IANA + b"\x00\x0c\x17",
     {"services": [{"service": "kvm", "name": "KVM", "active": False,
                    "state": "disabled", "port": 5900, "completion_code": 0}]},
     "kvm      KVM                disabled  5900"),
    (["service", "enable", "snmp"], OEM + (IANA + b"\x06\x04\x01",), IANA + b"\x00",
     {"service": "snmp", "enabled": True}, "SNMP agent (snmp) enabled"),
    (["service", "disable", "kvm"], OEM + (IANA + b"\x06\x03\x00",), IANA + b"\x00",
     {"service": "kvm", "enabled": False}, "KVM (kvm) disabled"),
    (["service", "port", "ssh", "2222"], OEM + (IANA + b"\x07\x00\xae\x08",), IANA + b"\x00",
     {"service": "ssh", "port": 2222}, "SSH server (ssh) port set to 2222"),
    (["service", "port", "ipmi", "623"], OEM + (IANA + b"\x07\x01\x6f\x02",), IANA + b"\x00",
     {"service": "ipmi", "port": 623}, "port set to 623"),
    (["service", "port", "snmp", "65535"], OEM + (IANA + b"\x07\x04\xff\xff",), IANA + b"\x00",
     {"service": "snmp", "port": 65535}, "port set to 65535"),
    (["password-policy", "get"], OEM + (IANA + b"\x09",), IANA + b"\x03\x08",
     {"level": 3, "min_length": 8}, "Minimum password length: 8"),
    (["password-policy", "set", "3", "10"], OEM + (IANA + b"\x08\x03\x0a",), IANA,
     {"requested": {"level": 3, "min_length": 10}, "stored": {"level": 3, "min_length": 10}},
     "level 3, minimum length 10"),
    (["password-policy", "set", "255", "0"], OEM + (IANA + b"\x08\xff\x00",), IANA,
     {"requested": {"level": 255, "min_length": 0}, "stored": {"level": 4, "min_length": 6}},
     "level 4, minimum length 6"),
    (["mcu", "heartbeat"], (APP, 0x67, b""), b"\x07\x67",
     {"heartbeat": "acknowledged"}, "heartbeat acknowledged"),
    (["mcu", "disk-status", "1", "0xff"], (APP, 0x65, b"\x01\xff"), b"\x07\x65",
     {"disk": 1, "state": 255, "confirmed": True}, "Disk 1 status 255 confirmed"),
    (["mcu", "power-status"], (APP, 0x7A, b""), b"\x05",
     {"voltage_state": 5}, "voltage) state: 0x05"),
    (["mcu", "power-button"], (APP, 0x78, b""), b"\x00",
     {"power_button_status": 0}, "0x00 (the MCU reports a non-zero button state)"),
    (["mcu", "power-button"], (APP, 0x78, b""), b"\x02",
     {"power_button_status": 2}, "0x02 (the MCU reports button state 0"),
]


# The changes the tool reads back: the request it reads with, what the BMC
# answers when the change took, and for a service what it answered before
# (another state or port: the change changes something).
READ_BACK = {
    ("service", "enable", "snmp"): (OEM + (IANA + b"\x05\x04",), IANA + b"\x01\xa1\x00",
                                    IANA + b"\x00\xa1\x00"),
    ("service", "disable", "kvm"): (OEM + (IANA + b"\x05\x03",), IANA + b"\x00\x0c\x17",
                                    IANA + b"\x01\x0c\x17"),
    ("service", "port", "ssh", "2222"): (OEM + (IANA + b"\x05\x00",), IANA + b"\x01\xae\x08",
                                         IANA + b"\x01\x16\x00"),
    ("service", "port", "ipmi", "623"): (OEM + (IANA + b"\x05\x01",), IANA + b"\x01\x6f\x02",
                                         IANA + b"\x01\x5e\x18"),
    ("service", "port", "snmp", "65535"): (OEM + (IANA + b"\x05\x04",),
                                           IANA + b"\x01\xff\xff", IANA + b"\x01\xa1\x00"),
    ("password-policy", "set", "3", "10"): (OEM + (IANA + b"\x09",), IANA + b"\x03\x0a", None),
    ("password-policy", "set", "255", "0"): (OEM + (IANA + b"\x09",), IANA + b"\x04\x06", None),
}


def answer_with_read_back(fake, argv, answer):
    """Answers the command, the state before it and its read-back; the
    requests expected (None stands for the command's own)."""
    if tuple(argv) in READ_BACK:
        request, read, before = READ_BACK[tuple(argv)]
        if before is None:
            fake.answer(ok(answer), ok(read))
            return [None, request]
        fake.answer(ok(before), ok(answer), ok(read))
        return [request, None, request]
    fake.answer(ok(answer))
    return [None]


@pytest.mark.parametrize("argv,sent,answer,fields,text", COMMANDS,
                         ids=[" ".join(c[0]) for c in COMMANDS])
def test_human_output(run, fake, argv, sent, answer, fields, text):
    read_back = answer_with_read_back(fake, argv, answer)
    result = run(*argv)
    assert result.status == 0
    # Only a password policy that the BMC brings into range warns.
    clamped = argv[:2] == ["password-policy", "set"] and argv[2:] != ["3", "10"]
    assert (result.err != "") == clamped
    assert fake.raw_requests() == [sent if r is None else r for r in read_back]
    assert text in result.out


@pytest.mark.parametrize("argv,sent,answer,fields,text", COMMANDS,
                         ids=[" ".join(c[0]) for c in COMMANDS])
def test_json_output(run, fake, argv, sent, answer, fields, text):
    read_back = answer_with_read_back(fake, argv, answer)
    result = run("--json", *argv)
    assert result.status == 0
    assert fake.raw_requests() == [sent if r is None else r for r in read_back]
    got = result.json()
    assert got["ok"] is True and got["completion_code"] == 0
    words = [a for a in argv if not a.startswith("--")]
    assert got["command"] == " ".join(words[:1 if words[0] == "factory-reset" else 2])
    for key, value in fields.items():
        assert got[key] == value


def test_service_status_asks_all_five_in_order_and_prints_one_table(run, fake):
    fake.answer(ok(IANA + b"\x01\x16\x00"), ok(IANA + b"\x01\x6f\x02"),
                ok(IANA + b"\x00\xbb\x01"), ok(IANA + b"\x00\x0c\x17"),
                ok(IANA + b"\x01\xa1\x00"))
    result = run("service", "status")
    assert result.status == 0
    assert fake.raw_requests() == [OEM + (IANA + bytes([5, s]),) for s in range(5)]
    assert result.out.splitlines() == [
        "SERVICE  NAME               STATE     PORT",
        "ssh      SSH server         enabled   22",
        "ipmi     IPMI over LAN      enabled   623",
        "https    HTTPS web server   disabled  443",
        "kvm      KVM                disabled  5900",
        "snmp     SNMP agent         enabled   161",
    ]


def test_service_status_json_lists_every_service(run, fake):
    fake.answer(ok(IANA + b"\x01\x16\x00"), ok(IANA + b"\x00\x6f\x02"),
                ok(IANA + b"\x00\xbb\x01"), ok(IANA + b"\x01\x0c\x17"),
                ok(IANA + b"\x00\xa1\x00"))
    got = run("--json", "service", "status").json()
    assert [(s["service"], s["state"], s["port"]) for s in got["services"]] == [
        ("ssh", "enabled", 22), ("ipmi", "disabled", 623), ("https", "disabled", 443),
        ("kvm", "enabled", 5900), ("snmp", "disabled", 161),
    ]


def test_longest_file_name_ipmitool_carries_fills_254_data_bytes(run, fake):
    name = "n" * 244
    fake.answer(ok(IANA + b"\x00\x00"))
    assert run("--no-tftp-check", "firmware", "update", "255.255.255.255", name).status == 0
    (netfn, cmd, data), = fake.raw_requests()
    assert len(data) == 254
    assert data[:10] == IANA + bytes.fromhex("0400ffffffff") + bytes([244])
    assert data[10:] == name.encode()


def test_file_name_bytes_go_out_as_given(run, fake):
    fake.answer(ok(IANA + b"\x00\x00"))
    assert run("--no-tftp-check", "firmware", "update", "10.0.0.1", "bilder/früh.tar").status == 0
    data = fake.raw_requests()[0][2]
    encoded = "bilder/früh.tar".encode()
    assert data[9] == len(encoded) == 16
    assert data[10:] == encoded


@pytest.mark.parametrize("build,args", [
    ("request_set_power_threshold", (0x7FFF01, 300)),
    ("request_set_protocol_port", (0x7FFF01, 0, 2222)),
    ("request_firmware_update", (0x7FFF01, b"\xc0\xa8\x01\x0a", b"fw.tar")),
])
def test_oem_builders_put_iana_lsb_first_before_the_sub_command(tool, build, args):
    request = getattr(tool.protocol, build)(*args)
    assert (request.netfn, request.cmd) == (0x2E, 0x05)
    assert request.data[:3] == b"\x01\xff\x7f"
    other = getattr(tool.protocol, build)(0x00C2CF, *args[1:])
    assert other.data[:3] == b"\xcf\xc2\x00" and other.data[3:] == request.data[3:]
