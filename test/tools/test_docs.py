"""docs/commands.md and the tool agree: every example there is run through
the tool, with a fake ipmitool giving the answer the example shows."""

import re

import pytest

from conftest import REPO, ok

DOC = (REPO / "docs" / "commands.md").read_text()

OEM_EXAMPLE = re.compile(
    r"`tarvexctl ([^`]+)`[^:\n]*: request `([0-9A-F ]+)`, answer 0x00 `([0-9A-F ]+)`")
MCU_EXAMPLE = re.compile(
    r"`tarvexctl (mcu [^`]+)` sends NetFn 0x06 cmd 0x([0-9a-f]{2})\s+(?:data\s+`([0-9A-F ]+)`|with no data)")
MCU_ANSWERS = {0x65: b"\x07\x65", 0x67: b"\x07\x67"}

OEM_EXAMPLES = OEM_EXAMPLE.findall(DOC)
MCU_EXAMPLES = MCU_EXAMPLE.findall(DOC)


def test_the_reference_shows_every_command():
    shown = {" ".join(cmd.split()[:2]) for cmd, _, _ in OEM_EXAMPLES}
    shown |= {" ".join(cmd.split()[:2]) for cmd, _, _ in MCU_EXAMPLES}
    assert shown >= {
        "power get", "threshold get", "threshold set", "factory-reset", "firmware update",
        "service status", "service enable", "service disable", "service port",
        "password-policy get", "password-policy set", "mcu disk-status", "mcu heartbeat",
    }


@pytest.mark.parametrize("command,request_hex,answer_hex", OEM_EXAMPLES,
                         ids=[e[0] for e in OEM_EXAMPLES])
def test_oem_example(run, fake, command, request_hex, answer_hex):
    fake.answer(ok(bytes.fromhex(answer_hex)))
    # The example shows the command's own request; its read-back is shown
    # and tested with the read-back.
    # The firmware example's server is not this machine's to ask.
    tftp = ["--no-tftp-check"] if command.startswith("firmware") else []
    result = run("--iana", "0x7FFF01", "--yes", "--no-verify", *tftp, *command.split())
    assert result.status == 0, result.err
    assert fake.raw_requests() == [(0x2E, 0x05, bytes.fromhex(request_hex))]


@pytest.mark.parametrize("command,cmd,data_hex", MCU_EXAMPLES, ids=[e[0] for e in MCU_EXAMPLES])
def test_mcu_example(run, fake, command, cmd, data_hex):
    fake.answer(ok(MCU_ANSWERS[int(cmd, 16)]))
    result = run(*command.split())
    assert result.status == 0, result.err
    assert fake.raw_requests() == [(0x06, int(cmd, 16), bytes.fromhex(data_hex))]


def test_the_raw_sample_is_what_the_tool_prints(run, fake):
    sample = re.search(r"```\n(\$ ipmitool -I dummy raw [^\n]+\n> [^\n]+\n< [^\n]+)\n```", DOC)
    assert sample
    fake.answer(ok(bytes.fromhex("01ff7f011600")))
    result = run("-I", "dummy", "--iana", "0x7FFF01", "--raw", "service", "status", "ssh")
    assert result.out.startswith(sample.group(1) + "\n")


def test_the_table_sample_is_what_the_tool_prints(run, fake):
    sample = re.search(r"```\n(SERVICE  NAME[^`]+)```", DOC).group(1)
    answers = ["011600", "016f02", "00bb01", "000c17", "01a100"]
    fake.answer(*[ok(bytes.fromhex("01ff7f" + a)) for a in answers])
    assert run("--iana", "0x7FFF01", "service", "status").out == sample


def test_the_reference_says_how_the_firmware_watch_behaves():
    text = " ".join(DOC.split())
    for sentence in [
        "There is one watch at a time",
        "A request arms the watch even when the download service refuses the download (0xC1).",
        "Every image the BMC's software manager publishes while the watch runs is activated, "
        "whatever its source",
        "A second request during a watch sends its download, but does not extend the watch "
        "or start another: its image may arrive after the watch has ended, and is then not "
        "activated.",
    ]:
        assert sentence in text
