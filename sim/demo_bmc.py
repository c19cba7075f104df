"""The demo's BMC: libtarvex in the real ipmid with every service its
commands reach, the LAN door, a TFTP server of the simulated network with a
firmware image on it, and a software manager that applies an image and
restarts the BMC on it; one of them, or a fleet of them reachable from one
administrator namespace (`python3 -m sim up --lan [--count N]`,
scripts/tour.py).

    with DemoLab(build_dir, count=3) as lab:
        lab.bmcs[0].lanplus("mc", "info")
        lab.write_hosts_file(path)
"""

import copy
import json

from sim import lan as lan_door
from sim.launcher import SimulatedBmc
from sim.process import end_with_launcher
from sim.tftp_server import TftpServer

# The firmware the demo's BMC runs at start, and the images the TFTP server
# holds: each file name carries the revision it brings. The tour applies
# the first (1.02 -> 2.10); the second is a change from there, for trying
# an update by hand after it.
FIRMWARE_BEFORE = {"major": 1, "minor": 0x02}
FIRMWARE_IMAGE = b"bmc-2.10.tar"
NEXT_FIRMWARE_IMAGE = b"bmc-2.11.tar"
DEV_ID = {"id": 32, "revision": 1, "addn_dev_support": 141, "manuf_id": 8388353,
          "prod_id": 29, "aux": 0, "firmware_revision": FIRMWARE_BEFORE}

# The BMC services of the demo, with the values it shows.
DEMO_SERVICES = {
    "object_mapper": {},
    "psu_sensors": {"parameters": {"sensors": [
        ["PSU0_Input_Power", 300.6], ["PSU1_Input_Power", 334.7],
        ["PSU0_Output_Power", 280.0]]}},
    "inband": {"parameters": {"power_thd": 250}},
    # Applies an activated image: 1 s activating, then the BMC restarts on
    # it, down for 2 s.
    "software_manager": {"parameters": {"apply": {"seconds": 1, "down": 2}}},
    # Fetches the file from the TFTP server first (its port is the lab's).
    "download": {"parameters": {}},
    "bmc_state": {},
    "user_manager": {"parameters": {"complexity": 3, "min_length": 8}},
    "mcu": {"parameters": {"confirm": True, "voltageState": 1,
                           "powerButtonState": 1}},
}


def demo_services(tftp_port):
    services = copy.deepcopy(DEMO_SERVICES)
    services["download"]["parameters"]["tftp_port"] = tftp_port
    return services


class DemoLab:
    """count demo BMCs (LAN ones share one administrator namespace) and the
    TFTP server they fetch from, up and down together."""

    def __init__(self, build_dir=None, count=1, lan=True):
        if count < 1 or count > lan_door.MAX_BMCS:
            raise ValueError(f"count must be 1 to {lan_door.MAX_BMCS}")
        self.build_dir = build_dir
        self.count = count
        self.lan = lan
        self.bmcs = []
        self.lan_client = None
        # In the launcher's own network namespace, where the download
        # service runs: the BMC's software fetches from it at 127.0.0.1.
        self.tftp = TftpServer({image: b"\x1f\x8b" + b"demo image " * 400
                                for image in (FIRMWARE_IMAGE, NEXT_FIRMWARE_IMAGE)})
        self.tftp_address = "127.0.0.1"
        self._tftp_up = False

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        try:
            self.tftp.__enter__()
            self._tftp_up = True
            if self.lan and self.count > 1:
                self.lan_client = lan_door.LanClient(preexec_fn=end_with_launcher)
            for _ in range(self.count):
                bmc = SimulatedBmc(build_dir=self.build_dir,
                                   services=demo_services(self.tftp.port), lan=self.lan,
                                   lan_client=self.lan_client,
                                   ipmi_config={"dev_id.json": json.dumps(DEV_ID)},
                                   daemon_restarts=True)
                bmc.providers = [str(bmc.libtarvex_path)]
                self.bmcs.append(bmc)
                bmc.start()
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        for bmc in reversed(self.bmcs):
            bmc.stop()
        if self.lan_client is not None:
            self.lan_client.close()
            self.lan_client = None
        if self._tftp_up:
            self.tftp.__exit__(None, None, None)
            self._tftp_up = False

    def hosts_file_text(self):
        """tarvexctl's hosts file of the LAN BMCs: each address with its own
        admin account's password file."""
        lines = ["# The demo's simulated BMCs, for tarvexctl -I lanplus -C 17 --hosts FILE,",
                 "# run in their administrator namespace (nsenter, below)."]
        lines += [f"{bmc.lan_address} -U admin -f {bmc.password_file('admin')}"
                  for bmc in self.bmcs]
        return "\n".join(lines) + "\n"

    def write_hosts_file(self, path):
        path.write_text(self.hosts_file_text())
        return path
