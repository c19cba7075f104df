"""The pure pieces of the tool, called directly: reading ipmitool's
output, decoding answers, the input checks and the build's IANA number."""

import os

import pytest

from conftest import TOOL


@pytest.mark.parametrize("rc,stdout,stderr,cc,data", [
    (0, " 01 ff 7f 7b 02\n", "", 0, b"\x01\xff\x7f\x7b\x02"),
    (0, "\n", "", 0, b""),
    (0, " " + " ".join(["aa"] * 16) + "\n 0b\n", "", 0, bytes([0xAA] * 16 + [0x0B])),
    (1, "", "Unable to send RAW command (channel=0x0 netfn=0x2e lun=0x0 cmd=0x5 "
            "rsp=0xc1): Invalid command\n", 0xC1, b""),
    (1, "", "noise\nUnable to send RAW command (channel=0x0 netfn=0x6 lun=0x0 cmd=0x65 "
            "rsp=0xff): Unspecified error\n", 0xFF, b""),
])
def test_interpret_ipmitool_answers(tool, rc, stdout, stderr, cc, data):
    assert tool.transport.interpret_ipmitool(rc, stdout, stderr) == (cc, data)


@pytest.mark.parametrize("rc,stderr,detail", [
    (1, "dummy failed on connect(): : No such file or directory\n",
     "dummy failed on connect(): : No such file or directory"),
    (1, "Unable to send RAW command (channel=0x0 netfn=0x2e lun=0x0 cmd=0x5)\n",
     "Unable to send RAW command (channel=0x0 netfn=0x2e lun=0x0 cmd=0x5)"),
    (1, "Error: Unable to establish IPMI v2 / RMCP+ session\n",
     "Error: Unable to establish IPMI v2 / RMCP+ session"),
    (127, "", "ipmitool exited with status 127"),
])
def test_interpret_ipmitool_transport_failures(tool, rc, stderr, detail):
    with pytest.raises(tool.errors.TransportError) as err:
        tool.transport.interpret_ipmitool(rc, "", stderr)
    assert str(err.value) == detail


def test_output_that_is_not_data_bytes_is_a_bad_response(tool):
    with pytest.raises(tool.errors.BadResponse):
        tool.transport.interpret_ipmitool(0, " 01 ff 7f\nRAW RSP (3 bytes)\n", "")


@pytest.mark.parametrize("data,iana", [
    (b"", 0x7FFF01), (b"\x01\xff", 0x7FFF01), (b"\x01\xff\x7e\x00", 0x7FFF01),
    (b"\x01\xff\x7f\x00", 0x00C2CF),
])
def test_strip_iana_insists_on_the_echo(tool, data, iana):
    with pytest.raises(tool.errors.BadResponse):
        tool.protocol.strip_iana(iana, data)


def test_strip_iana_returns_what_follows(tool):
    assert tool.protocol.strip_iana(0x00C2CF, b"\xcf\xc2\x00\x01\x6f\x02") == b"\x01\x6f\x02"


@pytest.mark.parametrize("payload,expected", [
    (b"\x01\x6f\x02", (True, 623)), (b"\x00\x00\x00", (False, 0)),
    (b"\x01\xff\xff", (True, 65535)),
])
def test_decode_service(tool, payload, expected):
    assert tool.protocol.decode_service(payload) == expected


@pytest.mark.parametrize("payload", [b"\x02\x16\x00", b"\x01\x16", b"\x01\x16\x00\x00"])
def test_decode_service_rejects_what_the_bmc_never_sends(tool, payload):
    with pytest.raises(tool.errors.BadResponse):
        tool.protocol.decode_service(payload)


@pytest.mark.parametrize("decode,payload", [
    (lambda t, p: t.protocol.decode_echoed_code(p, "x"), b"\xc1"),
    (lambda t, p: t.protocol.decode_echoed_code(p, "x"), b""),
    (lambda t, p: t.protocol.decode_firmware(p), b"\x00\x01"),
    (lambda t, p: t.protocol.decode_mcu_ack(p, 0x67), b"\x07\x65"),
    (lambda t, p: t.protocol.decode_mcu_ack(p, 0x65), b"\x07\x65\x00"),
    (lambda t, p: t.protocol.decode_password(p), b"\x03"),
])
def test_decoders_reject_unexpected_bytes(tool, decode, payload):
    with pytest.raises(tool.errors.BadResponse):
        decode(tool, payload)


@pytest.mark.parametrize("requested,stored", [
    ((0, 8), (0, 1)), ((1, 12), (0, 1)), ((2, 3), (2, 6)), ((3, 25), (3, 20)),
    ((4, 10), (4, 10)), ((9, 0), (4, 6)), ((200, 255), (4, 20)), ((5, 6), (4, 6)),
])
def test_password_policy_as_the_bmc_stores_it(tool, requested, stored):
    assert tool.checks.password_policy_as_stored(*requested) == stored


@pytest.mark.parametrize("text,octets", [
    ("192.168.1.10", b"\xc0\xa8\x01\x0a"), ("0.0.0.0", b"\x00\x00\x00\x00"),
    ("255.255.255.255", b"\xff\xff\xff\xff"), ("10.0.0.1", b"\x0a\x00\x00\x01"),
])
def test_parse_ipv4(tool, text, octets):
    assert tool.checks.parse_ipv4(text) == octets


@pytest.mark.parametrize("text", [
    "", "1.2.3", "1.2.3.4.5", "1.2.3.256", "01.2.3.4", "1.2.3.-4", "1..3.4",
    " 1.2.3.4", "1.2.3.4 ", "0x1.2.3.4", "::1", "bmc",
])
def test_parse_ipv4_rejects(tool, text):
    with pytest.raises(tool.errors.UsageError):
        tool.checks.parse_ipv4(text)


@pytest.mark.parametrize("text,iana", [
    ("@OEM_IANA@", 0x7FFF01), ("49871", 49871), ("0", 0), ("16777216", 0x7FFF01),
])
def test_build_default_iana(tool, text, iana):
    assert tool.buildinfo.build_default_iana(text) == iana


@pytest.mark.skipif("TARVEX_BUILD_IANA" not in os.environ,
                    reason="needs the configured tool from meson")
def test_configured_tool_defaults_to_the_build_iana(tool):
    assert TOOL.name == "tarvexctl" and b"@OEM_IANA@" not in TOOL.read_bytes()
    assert tool.buildinfo.build_default_iana() == int(os.environ["TARVEX_BUILD_IANA"])


def test_parse_command_line_splits_ipmitool_options_from_ours(tool):
    inv = tool.parser.parse_command_line(
        ["-I", "lanplus", "--json", "-H", "bmc", "-E", "-L", "USER", "service",
         "port", "ssh", "2222", "--raw"], {"TARVEX_IANA": "0x10"})
    assert inv.connection == ("-I", "lanplus", "-H", "bmc", "-E", "-L", "USER")
    assert (inv.command, inv.args) == (("service", "port"), ("ssh", "2222"))
    assert (inv.json, inv.raw, inv.yes, inv.iana) == (True, True, False, 0x10)


def test_shown_argv_hides_passwords(tool):
    assert tool.transport.shown_argv(["ipmitool", "-P", "pw", "-Ppw2", "-U", "admin", "raw"]) == \
        "ipmitool -P **** -P**** -U admin raw"
