"""tarvexctl on many BMCs at once: three simulated BMCs, each with its own
bus and namespace, through the real `ipmitool -I dummy`. One answers, one
refuses (its LAN session is below Administrator), one is unreachable (its
bridge is gone); the first also has a KVM unit that dies right after it
starts, which only the read-back can see."""

import json
import os
import subprocess
from pathlib import Path

import pytest

from sim.launcher import SimulatedBmc
from sim.process import PYTHON, end_process



@pytest.fixture(scope="module")
def trio():
    if "TARVEX_BUILD_DIR" not in os.environ:
        pytest.skip("TARVEX_BUILD_DIR is not set (run through meson test)")
    build = Path(os.environ["TARVEX_BUILD_DIR"])
    provider = build / "src/libtarvex.so.0"
    setups = {
        "bmc-ok": dict(units={"start-ipkvm.service": "inactive"},
                       env={"SIM_SYSTEMCTL_DIES": "start-ipkvm.service"}),
        "bmc-refusing": dict(bridge_channel={"name": "eth0", "privilege": 2}),
        "bmc-gone": {},
    }
    started = {}
    try:
        for name, setup in setups.items():
            started[name] = SimulatedBmc(build_dir=build, providers=[provider],
                                                **setup).start()
        # Up like the others, then cut off: its socket no longer answers.
        end_process(started["bmc-gone"].bridge_proc)
        yield started
    finally:
        for bmc in started.values():
            bmc.stop()


@pytest.fixture
def tarvexctl(tool_path):
    path = tool_path

    def run(*args, stdin="", socket=None):
        env = {k: v for k, v in os.environ.items()
               if k not in ("TARVEX_IANA", "TARVEX_IPMITOOL", "IPMI_DUMMY_SOCK")}
        # With a host, ipmitool wants a password even for the dummy interface.
        env["IPMI_PASSWORD"] = "not-used-by-dummy"
        if socket is not None:
            env["IPMI_DUMMY_SOCK"] = str(socket)
        done = subprocess.run([PYTHON, str(path)] + [str(a) for a in args], input=stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, env=env, timeout=120)
        return done

    return run


def hosts_file(tmp_path, trio, names):
    lines = ["# the simulated BMCs, each behind its own socket"]
    for name in names:
        lines.append("%s -I dummy IPMI_DUMMY_SOCK=%s  # %s" % (
            name, trio[name].socket_path, name.split("-")[1]))
    path = tmp_path / "hosts"
    path.write_text("\n".join(lines) + "\n")
    return path


ALL = ["bmc-ok", "bmc-refusing", "bmc-gone"]


def test_status_of_three_bmcs_one_json_line_each(trio, tarvexctl, tmp_path):
    done = tarvexctl("-E", "--hosts", hosts_file(tmp_path, trio, ALL), "--json",
                     "service", "status")
    lines = done.stdout.splitlines()
    got = [json.loads(line) for line in lines]
    assert [g["host"] for g in got] == ALL
    ok, refusing, gone = got
    assert ok["ok"] is True
    assert [(s["service"], s["port"]) for s in ok["services"]] == [
        ("ssh", 22), ("ipmi", 623), ("https", 443), ("kvm", 5900), ("snmp", 161)]
    assert ok["services"][3]["active"] is False
    # Below Administrator the host's router refuses every OEM request.
    assert refusing["error"] == "refused"
    assert [s["completion_code"] for s in refusing["services"]] == [0xD4] * 5
    assert gone["error"] == "transport"
    assert done.returncode == 3
    assert "tarvexctl: 3 BMCs: 1 ok, 1 refused, 1 unreachable" in done.stderr.splitlines()
    assert "tarvexctl: bmc-gone: no answer from the BMC: " in done.stderr


def test_table_summary_and_worst_status(trio, tarvexctl, tmp_path):
    done = tarvexctl("-E", "--hosts", hosts_file(tmp_path, trio, ALL), "service", "status")
    lines = done.stdout.splitlines()
    assert lines[0].split() == ["HOST", "SERVICE", "STATE", "PORT"]
    assert lines[1].split() == ["bmc-ok", "ssh", "enabled", "22"]
    assert lines[6].split()[:3] == ["bmc-refusing", "ssh", "refused:"]
    assert lines[-2].split() == ["bmc-gone", "-", "unreachable"]
    assert lines[-1] == "3 BMCs: 1 ok, 1 refused, 1 unreachable"
    assert done.returncode == 3
    # Without the unreachable one, a refusal is the worst.
    done = tarvexctl("-E", "--hosts", hosts_file(tmp_path, trio, ALL[:2]), "power", "get")
    assert done.stdout.splitlines()[-1] == "2 BMCs: 0 ok, 2 refused, 0 unreachable"
    assert done.returncode == 1


def test_a_start_that_dies_is_refused_by_the_read_back(trio, tarvexctl):
    bmc = trio["bmc-ok"]
    sock = "IPMI_DUMMY_SOCK=%s" % bmc.socket_path
    before = len(bmc.systemctl_calls())
    done = tarvexctl("-E", "--hosts", "/dev/stdin", "service", "enable", "kvm",
                     stdin="bmc-ok -I dummy %s\n" % sock)
    assert done.returncode == 1
    assert "bmc-ok  refused  refused: reads back disabled" in done.stdout
    assert "KVM (kvm) reads back disabled" in done.stderr
    assert "start start-ipkvm.service" in bmc.systemctl_calls()[before:]
    assert bmc.unit_state("start-ipkvm.service") == "failed"
    # The same through the one-BMC form, and what --no-verify would have said.
    done = tarvexctl("-I", "dummy", "service", "enable", "kvm", socket=bmc.socket_path)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.startswith("tarvexctl: the BMC accepted the switch, but KVM (kvm) reads "
                                  "back disabled")
    assert done.stderr.rstrip().endswith("(--no-verify skips this check)")
    done = tarvexctl("-I", "dummy", "--no-verify", "service", "enable", "kvm",
                     socket=bmc.socket_path)
    assert (done.returncode, done.stdout) == (0, "KVM (kvm) enabled\n")
