"""The demo's BMCs as an administrator meets them: `python3 -m sim` from
another interpreter, two demo BMCs in one administrator namespace, a
firmware update followed to its end over the bridge (the TFTP server, the
download service's fetch, the software manager's apply, the restart) and
the fleet over the real LAN door afterwards, LAN door included."""

import csv
import io
import json
import os
import shlex
import subprocess
import time
from pathlib import Path

import pytest

from sim.cli import demo_lines
from sim.demo_bmc import FIRMWARE_IMAGE, NEXT_FIRMWARE_IMAGE, DemoLab
from sim.process import PYTHON

REPO = Path(__file__).resolve().parents[2]


def other_python():
    """A python3 that is not Debian's, when the machine has one."""
    for path in os.environ.get("PATH", "").split(os.pathsep):
        candidate = Path(path) / "python3"
        if candidate.exists() and os.path.realpath(candidate) != os.path.realpath(PYTHON):
            done = subprocess.run([str(candidate), "-c", "import dbus.bus"],
                                  capture_output=True, check=False)
            if done.returncode != 0:
                return str(candidate)
    return None


def test_python3_m_sim_runs_from_an_interpreter_without_dbus():
    python = other_python()
    if python is None:
        pytest.skip("no python3 without python3-dbus on PATH")
    done = subprocess.run([python, "-m", "sim", "up", "--help"], cwd=REPO, capture_output=True,
                          text=True, check=False, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "--count" in done.stdout and "No module named" not in done.stderr


@pytest.fixture(scope="module")
def lab():
    if "TARVEX_BUILD_DIR" not in os.environ:
        pytest.skip("TARVEX_BUILD_DIR is not set (run through meson test)")
    with DemoLab(build_dir=Path(os.environ["TARVEX_BUILD_DIR"]), count=2) as started:
        yield started


def tarvexctl(tool_path, tmp_path, *args, client=None, env=None):
    full = {k: v for k, v in os.environ.items()
            if k not in ("TARVEX_IANA", "TARVEX_IPMITOOL", "IPMI_DUMMY_SOCK", "IPMI_PASSWORD")}
    full["XDG_STATE_HOME"] = str(tmp_path / "state")
    full.update(env or {})
    argv = [PYTHON, str(tool_path), *[str(a) for a in args]]
    if client is not None:
        return client.run(argv, capture_output=True, text=True, env=full, timeout=180)
    return subprocess.run(argv, capture_output=True, text=True, env=full, check=False,
                          timeout=180)


def test_firmware_update_wait_succeeds_on_the_demo_bmc(lab, tool_path, tmp_path):
    bmc = lab.bmcs[0]
    done = tarvexctl(tool_path, tmp_path, "-I", "dummy", "firmware", "update", "--wait",
                     "--wait-limit", "60", lab.tftp_address, FIRMWARE_IMAGE.decode(),
                     env={"TARVEX_TFTP_PORT": str(lab.tftp.port),
                          "IPMI_DUMMY_SOCK": str(bmc.socket_path)})
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines()[-1] == "Firmware updated: 1.02 -> 2.10"
    # The image came over TFTP, whole; the BMC restarts on it once (the
    # new revision may answer before the restart is through).
    assert lab.tftp.completed == [FIRMWARE_IMAGE]
    deadline = time.monotonic() + 30
    while bmc.restarts < 1:
        assert time.monotonic() < deadline, "the BMC did not restart on its new image"
        time.sleep(0.1)
    assert bmc.restarts == 1
    # The LAN door came back with the BMC.
    done = bmc.lanplus("mc", "info")
    assert done.returncode == 0 and "Firmware Revision         : 2.10" in done.stdout


def test_the_same_image_again_then_the_line_printed_after_the_tour(lab, tool_path, tmp_path):
    """After the update above the BMC runs 2.10: the same image again brings
    it back from its restart on 2.10, said at once; the line --stay prints
    then (the next image) updates it."""
    bmc = lab.bmcs[0]
    assert "Firmware Revision         : 2.10" in bmc.ipmitool("mc", "info").stdout, \
        "runs after test_firmware_update_wait_succeeds_on_the_demo_bmc"
    restarts = bmc.restarts
    started = time.monotonic()
    # A limit of 30 s polls every second: the restart's 2 s away are seen.
    done = tarvexctl(tool_path, tmp_path, "-I", "dummy", "--json", "firmware", "update",
                     "--wait", "--wait-limit", "30", lab.tftp_address, FIRMWARE_IMAGE.decode(),
                     env={"TARVEX_TFTP_PORT": str(lab.tftp.port),
                          "IPMI_DUMMY_SOCK": str(bmc.socket_path)})
    took = time.monotonic() - started
    result = json.loads(done.stdout.splitlines()[-1])
    assert (done.returncode, result["verdict"], result["firmware_after"]) == \
        (1, "same-firmware", "2.10"), done.stdout + done.stderr
    assert "came back with the same firmware 2.10" in done.stderr
    # Back from its restart, not at the limit. The simulated BMC counts
    # its restart once the LAN door is back too, which can come after its
    # in-band answers do.
    assert took < 25
    deadline = time.monotonic() + 30
    while bmc.restarts == restarts:
        assert time.monotonic() < deadline, "the BMC did not restart"
        time.sleep(0.1)
    while bmc.ipmitool("mc", "info").returncode != 0:
        assert time.monotonic() < deadline, "the BMC did not come back"
        time.sleep(0.2)
    lab.hosts_path = lab.write_hosts_file(tmp_path / "hosts")
    lines = demo_lines(lab, NEXT_FIRMWARE_IMAGE, before="2.10")
    assert "(firmware 2.10 -> 2.11)" in lines[0]
    command = lines[1]
    assert NEXT_FIRMWARE_IMAGE.decode() in shlex.split(command)
    env = {k: v for k, v in os.environ.items() if k not in ("TARVEX_IANA", "TARVEX_IPMITOOL")}
    env["XDG_STATE_HOME"] = str(tmp_path / "state")
    done = subprocess.run(["/bin/sh", "-c", command], capture_output=True, text=True,
                          env=env, check=False, timeout=180)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines()[-1] == "Firmware updated: 2.10 -> 2.11"


def test_the_demo_fleet_over_the_lan(lab, tool_path, tmp_path):
    hosts = lab.write_hosts_file(tmp_path / "hosts")
    assert [line.split()[0] for line in hosts.read_text().splitlines()
            if not line.startswith("#")] == [b.lan_address for b in lab.bmcs]
    client = lab.bmcs[0].lan_client
    assert all(b.lan_client is client for b in lab.bmcs)
    done = tarvexctl(tool_path, tmp_path, "-I", "lanplus", "-C", "17", "--hosts", hosts,
                     "--csv", "service", "status", client=client)
    assert done.returncode == 0, done.stdout + done.stderr
    rows = list(csv.DictReader(io.StringIO(done.stdout)))
    assert [(r["host"], r["service"]) for r in rows] == [
        (b.lan_address, s) for b in lab.bmcs for s in ("ssh", "ipmi", "https", "kvm", "snmp")]
    assert {r["state"] for r in rows if r["service"] == "ipmi"} == {"enabled"}
