"""tarvexctl over the real LAN door: `-I lanplus` sessions to the real
netipmid, from the administrator's network namespace, on one BMC and on a
fleet of three LAN BMCs, each in its own namespaces."""

import json
import os
import time

import pytest

from sim import lan as lan_door
from sim.build_config import oem_iana
from sim.launcher import SimulatedBmc
from sim.process import PYTHON, end_process, end_with_launcher
from sim.protocol import iana_bytes


def run_tool(client, tool_path, *args, stdin="", state=None, password=None):
    env = {k: v for k, v in os.environ.items()
           if k not in ("TARVEX_IANA", "TARVEX_IPMITOOL", "IPMI_DUMMY_SOCK", "IPMI_PASSWORD")}
    if state is not None:
        # The tool's record of BMCs whose IPMI over LAN it switched off.
        env["XDG_STATE_HOME"] = str(state)
    if password is not None:
        env["IPMI_PASSWORD"] = password
    return client.run([PYTHON, str(tool_path), *[str(a) for a in args]], input=stdin,
                      capture_output=True, text=True, env=env, timeout=180)


def connection(bmc, user="admin"):
    return ["-I", "lanplus", "-H", bmc.lan_address, "-U", user, "-f",
            bmc.password_file(user), "-C", "17"]


@pytest.fixture
def lan_bmc(make_bmc, libtarvex):
    return make_bmc(providers=[libtarvex], lan=True)


def test_service_status_over_lanplus(lan_bmc, tool_path):
    done = run_tool(lan_bmc.lan_client, tool_path, *connection(lan_bmc), "--json",
                    "service", "status")
    assert done.returncode == 0, done.stderr
    rows = json.loads(done.stdout)["services"]
    assert {r["service"]: (r["active"], r["port"]) for r in rows} == {
        "ssh": (True, 22), "ipmi": (True, 623), "https": (True, 443),
        "kvm": (True, 5900), "snmp": (False, 161)}


def test_disabling_ipmi_over_its_own_lan_session_ends_as_expected(lan_bmc, tool_path,
                                                                   tmp_path):
    done = run_tool(lan_bmc.lan_client, tool_path, *connection(lan_bmc), "--yes",
                    "service", "disable", "ipmi", state=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "IPMI over LAN is now off, and this connection has ended with it, as expected" \
        in done.stdout
    assert "did not answer" not in done.stdout + done.stderr
    # Off a second after the answer, read back through another channel.
    request = iana_bytes(oem_iana(lan_bmc.build_dir)) + b"\x05\x01"
    deadline = time.monotonic() + 10
    while lan_bmc.ipmitool_raw(0x2E, 0x05, request)[1][3] != 0:
        assert time.monotonic() < deadline, "IPMI over LAN still on"
        time.sleep(0.1)
    assert not lan_bmc.netipmid.running()
    # The next LAN connection gets no answer, and says why that may be.
    done = run_tool(lan_bmc.lan_client, tool_path, *connection(lan_bmc), "--timeout", "5",
                    "power", "get", state=tmp_path)
    assert done.returncode == 3
    warning, message = done.stderr.splitlines()
    assert warning.startswith("tarvexctl: warning: IPMI over LAN on %s was switched off "
                              "with tarvexctl at " % lan_bmc.lan_address)
    assert message.startswith("tarvexctl: no answer from the BMC: ")
    assert "IPMI over LAN on %s was switched off" % lan_bmc.lan_address in message


@pytest.mark.parametrize("user, password, reason", [
    ("admin", "not-the-password", "the password (or the BMC key, Kg) is wrong"),
    ("nobody", "whatever", "knows no account of that name"),
    ("outsider", None, "knows no account of that name"),
])
def test_a_login_the_bmc_refuses_is_its_own_outcome(lan_bmc, tool_path, user, password,
                                                     reason):
    if password is None:
        password = lan_bmc.accounts[user].password
    done = run_tool(lan_bmc.lan_client, tool_path, "-I", "lanplus", "-H", lan_bmc.lan_address,
                    "-U", user, "-E", "-C", "17", "--json", "service", "status",
                    password=password)
    assert done.returncode == 6, done.stdout + done.stderr
    got = json.loads(done.stdout)
    assert (got["ok"], got["error"]) == (False, "login-refused")
    message = " ".join(line.strip() for line in done.stderr.splitlines())
    assert message.startswith("tarvexctl: the BMC refused the login of user %s: " % user)
    assert reason in message and "no answer" not in message


@pytest.fixture
def lan_fleet(build_dir):
    """Three LAN BMCs whose eth0s share one administrator's namespace."""
    provider = build_dir / "src/libtarvex.so.0"
    client = lan_door.LanClient(preexec_fn=end_with_launcher)
    started = []
    try:
        for _ in range(3):
            started.append(SimulatedBmc(build_dir=build_dir, providers=[provider],
                                               lan=True, lan_client=client).start())
        yield client, started
    finally:
        for bmc in started:
            bmc.stop()
        client.close()


def test_a_fleet_of_lan_bmcs(lan_fleet, tool_path, tmp_path):
    client, bmcs = lan_fleet
    # The middle one's account is a User: its sessions cannot reach the OEM
    # command; the last one has IPMI over LAN off, so it does not answer.
    hosts = tmp_path / "hosts"
    lines = [" ".join(map(str, [bmcs[0].lan_address] + connection(bmcs[0])[4:])),
             " ".join(map(str, [bmcs[1].lan_address, "-U", "user", "-f",
                                bmcs[1].password_file("user"), "-C", "17", "-L", "USER"])),
             " ".join(map(str, [bmcs[2].lan_address] + connection(bmcs[2])[4:]))]
    hosts.write_text("\n".join(lines) + "\n")
    assert end_process(bmcs[2].netipmid.proc) is not None
    done = run_tool(client, tool_path, "-I", "lanplus", "--hosts", hosts, "--json",
                    "--timeout", "30", "service", "status", "ipmi")
    by_host = {row["host"]: row for row in map(json.loads, done.stdout.splitlines())}
    assert by_host[bmcs[0].lan_address]["ok"] is True, done.stdout
    assert by_host[bmcs[0].lan_address]["services"][0]["port"] == 623
    assert by_host[bmcs[1].lan_address]["ok"] is False
    assert by_host[bmcs[2].lan_address]["ok"] is False
    assert "3 BMCs: 1 ok, 1 refused, 1 unreachable" in done.stderr
    assert done.returncode == 3


# An account below Administrator, as real sessions treat it: a session at
# ipmitool's default ADMINISTRATOR is refused (Set Session Privilege Level,
# 0x81); at its own level the OEM command answers 0xD4.
@pytest.mark.parametrize("user, extra, argv, status, words", [
    ("user", [], ["power", "get"], 1,
     ["refused this account a session at privilege ADMINISTRATOR (-L, ipmitool's default)",
      "needs an Administrator account: use one",
      "ipmitool said: Set Session Privilege Level to ADMINISTRATOR failed"]),
    ("operator", ["-L", "OPERATOR"], ["power", "get"], 1,
     ["0xD4 (insufficient privilege level)", "if this account is one, connect with "
      "-L ADMINISTRATOR (now -L OPERATOR)"]),
    ("user", [], ["mcu", "heartbeat"], 1,
     ["at privilege ADMINISTRATOR", "needs only User: connect with -L set to the account's "
      "level (-L USER or -L OPERATOR)"]),
    ("user", ["-L", "USER"], ["mcu", "heartbeat"], 0, []),
])
def test_accounts_below_administrator_are_told_what_they_can_do(
        lan_bmc, tool_path, user, extra, argv, status, words):
    done = run_tool(lan_bmc.lan_client, tool_path, *connection(lan_bmc, user), *extra, *argv)
    assert done.returncode == status, done.stdout + done.stderr
    message = " ".join(line.strip() for line in done.stderr.splitlines())
    for word in words:
        assert word in message
    assert "no answer" not in message and "check the connection" not in message
