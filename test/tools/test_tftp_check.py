"""The TFTP pre-flight check before a firmware update: the tool reads the
file's first block from the server itself, and sends nothing to the BMC
when the server is silent or says the file is missing."""

import pytest

from conftest import IANA, ok
from sim.tftp_server import TftpServer

IMAGE = b"\x1f\x8b" + b"image" * 200


@pytest.mark.parametrize("packet, verdict", [
    (b"\x00\x03\x00\x01data", "ok"),
    (b"\x00\x03\x00\x02data", None),
    (b"\x00\x05\x00\x01File not found\x00", "File not found (TFTP error 1, file not found)"),
    (b"\x00\x05\x00\x02\x00", "access violation (TFTP error 2)"),
    (b"\x00\x04\x00\x01", None),
    (b"\x00", None),
])
def test_verdict_of_a_packet(tool, packet, verdict):
    assert tool.tftp.tftp_verdict(packet) == verdict


def test_the_request_is_an_octet_read_request(tool):
    assert tool.tftp.tftp_read_request(b"fw.tar") == b"\x00\x01fw.tar\x00octet\x00"


def test_a_file_the_server_has_is_sent_to_the_bmc(run, fake):
    fake.answer(ok(IANA + b"\x00\x00"))
    with TftpServer({b"fw/bmc.tar": IMAGE}) as server:
        result = run("firmware", "update", "127.0.0.1", "fw/bmc.tar",
                     env={"TARVEX_TFTP_PORT": str(server.port)})
    assert result.status == 0, result.err
    assert server.requests == [b"fw/bmc.tar"]
    # The transfer was ended after its first block, not left to time out.
    assert len(server.aborted) == 1
    assert len(fake.calls()) == 1


@pytest.mark.parametrize("files, silent, words", [
    ({b"other.tar": IMAGE}, False,
     "the TFTP server 127.0.0.1 answers: File not found (TFTP error 1, file not found)"),
    ({}, True, "the TFTP server 127.0.0.1 did not answer a read request for fw.tar within 3 s"),
])
def test_a_missing_file_or_a_silent_server_sends_nothing(run, fake, files, silent, words):
    with TftpServer(files, silent=silent) as server:
        for extra in ([], ["--json"], ["-H", "a", "-H", "b"]):
            result = run(*extra, "firmware", "update", "127.0.0.1", "fw.tar",
                         env={"TARVEX_TFTP_PORT": str(server.port)})
            assert result.status == 1 and fake.calls() == []
            message = result.err.splitlines()[-1]
            assert message.startswith("tarvexctl: not sent: " + words)
            assert "--no-tftp-check" in message and "the BMC's view of the server may differ" \
                in message
            if extra == ["--json"]:
                got = result.json()
                assert (got["ok"], got["error"], got["message"]) == \
                    (False, "refused", message[len("tarvexctl: "):])
            if silent:
                break


def test_no_tftp_check_sends_without_asking_the_server(run, fake):
    fake.answer(ok(IANA + b"\x00\x00"))
    with TftpServer(silent=True) as server:
        result = run("--no-tftp-check", "firmware", "update", "127.0.0.1", "fw.tar",
                     env={"TARVEX_TFTP_PORT": str(server.port)})
    assert result.status == 0 and server.requests == [] and len(fake.calls()) == 1
