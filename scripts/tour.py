#!/usr/bin/python3
"""A short tour of libtarvex inside the simulated BMC, with real ipmitool.

Each step sends one request, prints the ipmitool command line, the
completion code, the response bytes and what they mean, and checks the
completion code it expects; the tour fails when one differs.
"""

import argparse
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

from sim.build_config import oem_iana
from sim.cli import demo_lines, describe, stay_until_interrupted
from sim.client import raw_command
from sim.demo_bmc import FIRMWARE_IMAGE, NEXT_FIRMWARE_IMAGE, DemoLab
from sim.protocol import (APP, GET_PASSWORD_COMPLEXITY, GET_POWER,
                          GET_POWER_THRESHOLD, GET_PROTOCOL_STATE, HTTPS, IPMI, KVM, OEM, OEM_CMD,
                          SET_DEV_FACTORY_RESET, SET_PASSWORD_COMPLEXITY, SET_POWER_THRESHOLD,
                          SET_PROTOCOL_PORT, SET_PROTOCOL_STATE, SSH, iana_bytes)

REPO_DIR = Path(__file__).resolve().parent.parent


COMPLETION_CODES = {
    0x00: "normal completion",
    0xC1: "invalid command",
    0xC7: "request data length invalid",
    0xD4: "insufficient privilege",
    0xFF: "unspecified error",
}


def hex_bytes(data):
    return " ".join(f"{b:02x}" for b in data) or "(none)"


def device_id(data):
    if len(data) < 15:
        return "short Get Device ID answer"
    manufacturer = data[6] | data[7] << 8 | data[8] << 16
    # The IPMI version byte holds the major version in its low nibble.
    return (f"device {data[0]:#04x}, firmware {data[2] & 0x7F}.{data[3]:02x}, "
            f"IPMI {data[4] & 0xF}.{data[4] >> 4}, manufacturer {manufacturer}")


def refused(what):
    return lambda data: what


MCU_RESPONSE = ("xyz.openbmc_project.MCU.response",
                "/xyz/openbmc_project/state/mcu",
                "xyz.openbmc_project.State.mcu")


def sixteen_bits(unit):
    return lambda data: f"{data[0] | data[1] << 8} {unit}".rstrip()


def password_policy(data):
    return f"complexity level {data[0]}, minimum password length {data[1]}"


SERVICES = {0: "SSH", 1: "IPMI over LAN", 2: "HTTPS", 3: "KVM", 4: "SNMP"}


def service_state(service):
    def meaning(data):
        state = "enabled" if data[0] else "disabled"
        return f"{SERVICES[service]} is {state}, port {data[1] | data[2] << 8}"
    return meaning


class Tour:
    def __init__(self, lab, iana):
        self.lab = lab
        self.bmc = lab.bmcs[0]
        self.iana = iana
        self.failures = 0

    def oem(self, body):
        return bytes(self.iana) + bytes(body)

    def step(self, title, netfn, cmd, data, expected_cc, meaning, after=None, lan=None):
        """One request through the bridge, or with lan={"user": ..,
        "privilege": ..} over a real RMCP+ session through netipmid."""
        args = raw_command(netfn, cmd, data)
        print(f"\n== {title}")
        if lan is None:
            print("$ ipmitool -I dummy " + " ".join(args))
            cc, rsp = self.bmc.ipmitool_raw(netfn, cmd, data)
        else:
            print("$ " + " ".join(self.bmc.lanplus_command(**lan) + args))
            cc, rsp = self.bmc.lanplus_raw(netfn, cmd, data, **lan)
        name = COMPLETION_CODES.get(cc, "unknown code")
        print(f"   completion code {cc:#04x} ({name})")
        if cc == 0:
            print(f"   response bytes  {hex_bytes(rsp)}")
            shown = rsp[3:] if netfn == OEM else rsp
            print(f"   meaning         {meaning(shown)}")
        else:
            print(f"   meaning         {meaning(b'')}")
        if after:
            print(f"   afterwards      {after()}")
        if cc != expected_cc:
            print(f"   !! expected completion code {expected_cc:#04x}")
            self.failures += 1

    def unit_file_line(self, name, key):
        text = self.bmc.unit_file(name).read_text()
        lines = [line for line in text.splitlines() if line.startswith(key)]
        return f"{name} holds {' / '.join(lines)}"

    def calls(self, service, member=None):
        return [f"{c['member']}{tuple(c['args'])}"
                for c in self.bmc.service(service).calls(member=member)]

    def power_tour(self):
        self.step("Total input power of the power supplies", OEM,
                  OEM_CMD, self.oem([GET_POWER]), 0x00, sixteen_bits("W"),
                  after=lambda: "sensors asked: " + ", ".join(
                      c["path"].rsplit("/", 1)[1] for c in
                      self.bmc.service("psu_sensors").calls(member="Get"))
                  + " (300.6 + 334.7, truncated; the output sensor is not"
                  " counted)")
        self.step("Set the power threshold to 300", OEM, OEM_CMD,
                  self.oem([SET_POWER_THRESHOLD, 0x2C, 0x01]), 0x00,
                  lambda data: "done",
                  after=lambda: "in-band service got: " + "; ".join(
                      c for c in self.calls("inband")
                      if not c.startswith("Introspect")))
        self.step("Read the power threshold back", OEM, OEM_CMD,
                  self.oem([GET_POWER_THRESHOLD]), 0x00, sixteen_bits(""))

    def policy_tour(self):
        self.step("Password policy", OEM, OEM_CMD, self.oem([GET_PASSWORD_COMPLEXITY]),
                  0x00, password_policy)
        self.step("Ask for level 2 with minimum length 3", OEM, OEM_CMD,
                  self.oem([SET_PASSWORD_COMPLEXITY, 0x02, 0x03]), 0x00,
                  lambda data: "done: the BMC brings the length up to 6")
        self.step("Password policy again", OEM, OEM_CMD,
                  self.oem([GET_PASSWORD_COMPLEXITY]), 0x00, password_policy)

    def reset_tour(self):
        self.step("Factory reset with selector 1 does nothing", OEM,
                  OEM_CMD, self.oem([SET_DEV_FACTORY_RESET, 0x01]), 0x00,
                  lambda data: "accepted; nothing was sent",
                  after=lambda: f"updater calls: {self.calls('software_manager', 'Reset')}")
        self.step("Factory reset, then reboot", OEM, OEM_CMD,
                  self.oem([SET_DEV_FACTORY_RESET, 0x00]), 0x00,
                  lambda data: "both requests accepted",
                  after=lambda: "updater got "
                  + "; ".join(self.calls("software_manager", "Reset"))
                  + ", then the state manager got "
                  + "; ".join(self.calls("bmc_state", "Set")))

    def published(self, prop):
        name, path, iface = MCU_RESPONSE
        value = self.bmc.client_bus().call_blocking(
            name, path, "org.freedesktop.DBus.Properties", "Get", "ss",
            [iface, prop])
        return f"the library's MCU object now holds {prop} = {int(value)}"

    def journal_message(self):
        records = self.bmc.journal_records(timeout=2.0)
        return "journal: " + (records[-1]["MESSAGE"] if records else "(none)")

    def firmware_tour(self, build_dir, lab):
        """tarvexctl firmware update --wait: the TFTP server of the simulated
        network holds the image, the download service fetches it, the
        library's watch asks for its activation, the software manager
        applies it and the BMC restarts on the new firmware."""
        image = FIRMWARE_IMAGE.decode()
        self.tool(build_dir, "firmware", "update", "--wait", "--wait-limit", "120",
                  lab.tftp_address, image, env={"TARVEX_TFTP_PORT": str(lab.tftp.port)})
        # The new revision may answer before the restart is through: the
        # LAN steps after this one need the BMC back.
        deadline = time.monotonic() + 30
        while self.bmc.restarts < 1 and time.monotonic() < deadline:
            time.sleep(0.1)
        print(f"   then            the TFTP server sent {image} whole "
              f"{lab.tftp.completed.count(FIRMWARE_IMAGE)} time(s); the library asked for "
              f"the image's activation: {self.activation_request(timeout=1.0)}; ipmid "
              f"restarted {self.bmc.restarts} time(s), the LAN door with it")

    def activation_request(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            sets = self.bmc.service("software_manager").calls(member="Set")
            if sets:
                path = sets[-1]["path"]
                return f"{path}: {sets[-1]['args'][1]} = {sets[-1]['args'][2]}"
            time.sleep(0.05)
        return None

    def tool(self, build_dir, *args, lan=False, env=None, expected=0, connection=None):
        """Runs tarvexctl, the admin tool, against this BMC: through the
        bridge, or with lan=True over the LAN door (as admin unless
        `connection` says otherwise), from the administrator's network
        namespace; its exit status must be `expected`."""
        tool = build_dir / "tools/tarvexctl"
        if not tool.exists():
            tool = REPO_DIR / "tools/tarvexctl"
        shown = "".join(f"{k}={v} " for k, v in sorted((env or {}).items()))
        env = dict(os.environ, **(env or {}))
        # The tool's record of BMCs whose IPMI over LAN it switched off
        # stays in the run, out of the home directory.
        env["XDG_STATE_HOME"] = str(self.bmc.tmp / "tarvexctl-state")
        if lan:
            args = (connection or ["-I", "lanplus", "-H", self.bmc.lan_address, "-U", "admin",
                                   "-f", str(self.bmc.password_file("admin"))]) \
                + ["-C", "17", *args]
            print(f"\n== The admin tool over the LAN: {shown}tarvexctl {' '.join(args)}")
            done = self.bmc.lan_client.run(["/usr/bin/python3", str(tool), *args], env=env,
                                           capture_output=True, text=True, timeout=180)
        else:
            print(f"\n== The admin tool: {shown}tarvexctl -I dummy {' '.join(args)}")
            env["IPMI_DUMMY_SOCK"] = str(self.bmc.socket_path)
            done = subprocess.run(["/usr/bin/python3", str(tool), "-I", "dummy",
                                   *args], env=env, capture_output=True,
                                  text=True, check=False, timeout=180)
        for line in (done.stdout + done.stderr).splitlines():
            print(f"   {line}")
        print(f"   exit status     {done.returncode}")
        if done.returncode != expected:
            print(f"   !! expected exit status {expected}")
            self.failures += 1

    def tool_tour(self, build_dir):
        self.tool(build_dir, "--raw", "service", "status")
        self.tool(build_dir, "--json", "power", "get")
        self.tool(build_dir, "--raw", "password-policy", "set", "9", "0")

    def mcu_tour(self):
        for _ in range(2):
            self.step("MCU: Get Heart Beat Signal", APP, 0x67, b"",
                      0x00, lambda data: "alive",
                      after=lambda: self.published("heartBeatSignal"))
        self.step("MCU: Set HardDish Status, disk 3 state 1", APP,
                  0x65, bytes([0x03, 0x01]), 0x00,
                  lambda data: "the MCU confirmed it",
                  after=lambda: self.published("hardDishId") + ", "
                  + self.published("hardDishState").split(" holds ")[1])
        self.step("MCU: Get Power Status", APP, 0x7A, b"", 0x00,
                  lambda data: f"voltage state {data[0]}")
        self.step("MCU: Get Power Button Status", APP, 0x78, b"",
                  0x00,
                  lambda data: "the MCU's button state is non-zero"
                  if data[0] == 0 else "the MCU's button state is 0",
                  after=self.journal_message)

    def service_tour(self):
        self.step("State and port of IPMI over LAN", OEM, OEM_CMD,
                  self.oem([GET_PROTOCOL_STATE, IPMI]), 0x00, service_state(1))
        self.step("Switch KVM off", OEM, OEM_CMD,
                  self.oem([SET_PROTOCOL_STATE, KVM, 0x00]), 0x00,
                  lambda data: "done: the active KVM unit was stopped",
                  after=lambda: "systemctl ran: "
                  + "; ".join(self.bmc.systemctl_calls()[-2:]))
        self.step("State and port of KVM", OEM, OEM_CMD,
                  self.oem([GET_PROTOCOL_STATE, KVM]), 0x00, service_state(3))
        self.step("Move SSH to port 830", OEM, OEM_CMD,
                  self.oem([SET_PROTOCOL_PORT, SSH, 0x3E, 0x03]), 0x00,
                  lambda data: "done: the socket unit file was rewritten",
                  after=lambda: self.unit_file_line("dropbear.socket",
                                                    "ListenStream"))
        self.step("State and port of SSH", OEM, OEM_CMD,
                  self.oem([GET_PROTOCOL_STATE, SSH]), 0x00, service_state(0))
        self.step("The HTTPS port cannot be moved", OEM, OEM_CMD,
                  self.oem([SET_PROTOCOL_PORT, HTTPS, 0xBB, 0x01]), 0xC1,
                  refused("HTTPS always listens on 443: refused"))

    def lan_tour(self, build_dir):
        """Over the LAN door: real RMCP+ sessions (-C 17: RAKP-HMAC-SHA256,
        HMAC-SHA256-128, AES-CBC-128) to the real netipmid, which checks
        each account and forwards the requests to ipmid."""
        admin = {"user": "admin", "privilege": "ADMINISTRATOR"}
        user = {"user": "user", "privilege": "USER"}
        self.step("Over the LAN as admin: Get Device ID", APP, 0x01, b"", 0x00,
                  device_id, lan=admin)
        self.step("Over the LAN as admin: state and port of IPMI over LAN", OEM,
                  OEM_CMD, self.oem([GET_PROTOCOL_STATE, IPMI]), 0x00, service_state(1), lan=admin)
        self.step("Over the LAN as a User account: the OEM command needs Administrator",
                  OEM, OEM_CMD, self.oem([GET_PROTOCOL_STATE, IPMI]), 0xD4,
                  refused("refused by the host before the provider saw it"), lan=user)
        self.step("Over the LAN as a User account: Get Heart Beat Signal", APP,
                  0x67, b"", 0x00, lambda data: "alive (the MCU commands need User)",
                  lan=user)
        print("\n== Over the LAN, an Operator account asking for Administrator")
        command = self.bmc.lanplus_command("operator", "ADMINISTRATOR")
        print("$ " + " ".join(command + ["mc", "info"]))
        done = self.bmc.lanplus("mc", "info", user="operator", privilege="ADMINISTRATOR")
        print("   " + (done.stderr.strip().splitlines() or ["(nothing)"])[-1])
        print("   meaning         no session: the account's privilege is below -L")
        if done.returncode == 0:
            print("   !! expected no session")
            self.failures += 1
        self.tool(build_dir, "service", "status", lan=True)

    def wrong_password_tour(self, build_dir):
        """A login the BMC refuses: its own outcome (exit 6), not "no answer"."""
        self.tool(build_dir, "service", "status", lan=True, expected=6,
                  env={"IPMI_PASSWORD": "not-the-password"},
                  connection=["-I", "lanplus", "-H", self.bmc.lan_address, "-U", "admin",
                              "-E"])

    def settings(self):
        """What the tour changes, as the BMC reports it."""
        def oem(body):
            cc, data = self.bmc.ipmitool_raw(OEM, OEM_CMD, self.oem(body))
            return data[3:] if cc == 0 else None
        threshold = oem([GET_POWER_THRESHOLD])
        policy = oem([GET_PASSWORD_COMPLEXITY])
        ssh = oem([GET_PROTOCOL_STATE, SSH])
        kvm = oem([GET_PROTOCOL_STATE, KVM])
        return {
            "power threshold": threshold and threshold[0] | threshold[1] << 8,
            "password policy": policy and (policy[0], policy[1]),
            "SSH port": ssh and ssh[1] | ssh[2] << 8,
            "KVM": kvm and ("on" if kvm[0] else "off"),
        }

    def restore(self, before):
        """Puts back what the tour changed: the threshold, the password
        policy, the SSH port and KVM."""
        print("\n== Putting back what the tour changed")
        requests = {
            "power threshold": lambda v: [SET_POWER_THRESHOLD, v & 0xFF, v >> 8],
            "password policy": lambda v: [SET_PASSWORD_COMPLEXITY, v[0], v[1]],
            "SSH port": lambda v: [SET_PROTOCOL_PORT, SSH, v & 0xFF, v >> 8],
            "KVM": lambda v: [SET_PROTOCOL_STATE, KVM, 1 if v == "on" else 0],
        }
        now = self.settings()
        for name, value in before.items():
            if value is None or now[name] == value:
                continue
            cc, _ = self.bmc.ipmitool_raw(OEM, OEM_CMD, self.oem(requests[name](value)))
            print(f"   {name}: {now[name]} -> {value}" + ("" if cc == 0 else
                                                         f" refused ({cc:#04x})"))
        after = self.settings()
        left = [f"{name} {after[name]} (was {value})" for name, value in before.items()
                if after[name] != value]
        if left:
            print("   !! not put back: " + "; ".join(left))
            self.failures += 1
        print("   left as it is: the firmware update (the BMC now runs the new image; "
              "an update is not undone), the factory reset's requests (the simulated BMC "
              "resets nothing), the unit files' and policy files' history in the run")

    def run(self, build_dir):
        self.step("Get Device ID: the host daemon itself answers", APP,
                  0x01, b"", 0x00, device_id)
        self.step("OEM command with only the IANA bytes", OEM, OEM_CMD,
                  self.oem([]), 0xC1, refused("no sub-command byte: refused"))
        self.step("OEM sub-command 0x0a does not exist", OEM, OEM_CMD,
                  self.oem([0x0A]), 0xC1, refused("unknown sub-command: refused"))
        self.step("Set power threshold with one threshold byte missing",
                  OEM, OEM_CMD, self.oem([SET_POWER_THRESHOLD, 0x2C]), 0xC1,
                  refused("too short for sub-command 0: refused, nothing sent"))
        self.step("An IANA number nobody registered", OEM, OEM_CMD,
                  bytes([0x01, 0x02, 0x03, 0x02]), 0xC1,
                  refused("the host's OEM router knows no such vendor"))
        before = self.settings()
        self.power_tour()
        self.policy_tour()
        self.service_tour()
        self.mcu_tour()
        self.tool_tour(build_dir)
        self.lan_tour(build_dir)
        self.reset_tour()
        self.firmware_tour(build_dir, self.lab)
        self.wrong_password_tour(build_dir)
        self.restore(before)
        return self.failures


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=Path, default=REPO_DIR / "build")
    parser.add_argument("--stay", action="store_true",
                        help="stay up after the tour until Ctrl-C")
    args = parser.parse_args(argv)

    iana = iana_bytes(oem_iana(args.build_dir))
    with DemoLab(build_dir=args.build_dir, count=1, lan=True) as lab:
        bmc = lab.bmcs[0]
        print("The simulated BMC is up: ipmid with libtarvex.so.0 loaded, "
              f"netipmid on eth0 ({bmc.lan_address}), a TFTP server at "
              f"{lab.tftp_address} port {lab.tftp.port}.")
        print("Its start-up line: " + bmc.stderr().splitlines()[0])
        failures = Tour(lab, iana).run(args.build_dir)
        if args.stay:
            print()
            print(describe(bmc), flush=True)
            # The tour left the BMC on the first image: by hand, the next one.
            print("\n".join(demo_lines(lab, NEXT_FIRMWARE_IMAGE, before="2.10")), flush=True)
            stay_until_interrupted()
    # ipmid ends on SIGTERM with the signal's number as its exit status,
    # after its providers' destructors: anything else is a crash.
    print(f"\nThe simulated BMC is down; ipmid exit status {bmc.exit_status}.")
    if failures:
        print(f"{failures} step(s) did not answer as expected.")
        return 1
    return 0 if bmc.exit_status == signal.SIGTERM else 1


if __name__ == "__main__":
    sys.exit(main())
