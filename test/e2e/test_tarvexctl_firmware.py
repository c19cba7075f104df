"""tarvexctl firmware update --wait against three simulated BMCs, each with
its own bus and namespace, through the real `ipmitool -I dummy`, and a TFTP
server of the test's own on loopback: one BMC takes the image (its software
manager applies it and ipmid restarts on a new firmware revision), one
never applies it (its download service fetches nothing), and one is asked
for a file the TFTP server does not have (refused before anything is sent)."""

import json
import os
import subprocess
from pathlib import Path

import pytest

from sim.launcher import SimulatedBmc
from sim.process import PYTHON

from sim.tftp_server import TftpServer

DEV_ID = {"id": 32, "revision": 1, "addn_dev_support": 141, "manuf_id": 8388353,
          "prod_id": 29, "aux": 0, "firmware_revision": {"major": 1, "minor": 2}}
FIRMWARE = {"download": {}, "object_mapper": {}}


@pytest.fixture(scope="module")
def trio():
    if "TARVEX_BUILD_DIR" not in os.environ:
        pytest.skip("TARVEX_BUILD_DIR is not set (run through meson test)")
    build = Path(os.environ["TARVEX_BUILD_DIR"])
    applies = {"seconds": 1, "down": 2, "firmware_revision": {"major": 2, "minor": 0x10}}
    setups = {
        "bmc-updates": dict(FIRMWARE, software_manager={"parameters": {"apply": applies}}),
        "bmc-never-applies": dict(FIRMWARE, download={"parameters": {"notify": False}},
                                  software_manager={}),
        "bmc-missing-file": dict(FIRMWARE, software_manager={"parameters": {"apply": applies}}),
    }
    started = {}
    try:
        for name, services in setups.items():
            started[name] = SimulatedBmc(
                build_dir=build, providers=[build / "src/libtarvex.so.0"], services=services,
                ipmi_config={"dev_id.json": json.dumps(DEV_ID)}, daemon_restarts=True).start()
        yield started
    finally:
        for bmc in started.values():
            bmc.stop()


@pytest.fixture
def tftp():
    with TftpServer({b"bmc-2.10.tar": b"\x1f\x8b" + b"image" * 300}) as server:
        yield server


def tarvexctl(build_dir, tftp, *args, socket=None):
    path = Path(os.environ.get("TARVEXCTL", build_dir / "tools" / "tarvexctl"))
    env = {k: v for k, v in os.environ.items()
           if k not in ("TARVEX_IANA", "TARVEX_IPMITOOL", "IPMI_DUMMY_SOCK")}
    env["IPMI_PASSWORD"] = "not-used-by-dummy"
    env["TARVEX_TFTP_PORT"] = str(tftp.port)
    if socket is not None:
        env["IPMI_DUMMY_SOCK"] = str(socket)
    return subprocess.run([PYTHON, str(path)] + [str(a) for a in args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, env=env, timeout=120)


def hosts_file(tmp_path, trio, names):
    path = tmp_path / "hosts"
    path.write_text("".join("%s -I dummy IPMI_DUMMY_SOCK=%s\n" % (name, trio[name].socket_path)
                            for name in names))
    return path


def test_firmware_update_wait_over_three_bmcs(trio, tftp, build_dir, tmp_path):
    # The file is missing: nothing reaches any BMC.
    done = tarvexctl(build_dir, tftp, "-E", "--hosts",
                     hosts_file(tmp_path, trio, ["bmc-missing-file"]), "firmware", "update",
                     "--wait", "127.0.0.1", "bmc-2.11.tar")
    assert done.returncode == 1, done.stderr
    assert "not sent: the TFTP server 127.0.0.1 answers: File not found" in done.stderr
    assert trio["bmc-missing-file"].service("download").calls("DownloadViaTFTP") == []
    assert tftp.requests == [b"bmc-2.11.tar"]

    # The two others: one line each as each finishes, the updated one first.
    done = tarvexctl(build_dir, tftp, "-E", "--hosts",
                     hosts_file(tmp_path, trio, ["bmc-updates", "bmc-never-applies"]),
                     "--wait", "--wait-limit", "12", "firmware", "update", "127.0.0.1",
                     "bmc-2.10.tar")
    rows = done.stdout.splitlines()
    assert rows[1].split()[:2] == ["bmc-updates", "ok"]
    assert rows[1].endswith("Firmware updated: 1.02 -> 2.10")
    assert rows[2].split()[:2] == ["bmc-never-applies", "refused"]
    assert rows[-1] == "2 BMCs: 1 ok, 1 refused, 0 unreachable"
    assert done.returncode == 1
    assert "bmc-never-applies: not updated within 12 s: the BMC still answers firmware 1.02" \
        in done.stderr
    assert trio["bmc-updates"].restarts == 1
    # Each verdict once, as it came, the updated one long before the limit.
    finished = [line for line in done.stderr.splitlines() if line.startswith("tarvexctl: bmc-")]
    assert [line.split(":")[:3] for line in finished] == [
        ["tarvexctl", " bmc-updates", " Firmware updated"],
        ["tarvexctl", " bmc-never-applies", " not updated within 12 s"]]
    for name in ("bmc-updates", "bmc-never-applies"):
        calls = trio[name].service("download").calls("DownloadViaTFTP")
        assert [c["args"] for c in calls] == [["bmc-2.10.tar", "127.0.0.1"]]
    # Only Get Device ID and the update went to the BMCs: no reset, no reboot.
    assert trio["bmc-never-applies"].service("software_manager").calls("Reset") == []


def test_firmware_update_wait_events_in_json(trio, tftp, build_dir):
    bmc = trio["bmc-never-applies"]
    done = tarvexctl(build_dir, tftp, "-I", "dummy", "--json", "--wait", "--wait-limit", "3",
                     "firmware", "update", "127.0.0.1", "bmc-2.10.tar",
                     socket=bmc.socket_path)
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    assert lines[0]["event"] == "accepted" and lines[0]["firmware_before"] == "1.02"
    result = lines[-1]
    assert (result["ok"], result["verdict"], result["firmware_before"],
            result["firmware_after"]) == (False, "not-updated", "1.02", "1.02")
    assert done.returncode == 1
