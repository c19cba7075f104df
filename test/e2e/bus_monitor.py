"""dbus-monitor on a simulated BMC's bus, for tests that must see what
crossed the bus itself (order of calls, or that a call was never sent)."""

import subprocess
import time

import bmc as simbmc


class BusMonitor:
    """dbus-monitor on the BMC's bus: every method call to the given
    names, in the order the bus routed them."""

    def __init__(self, bmc, path, destinations):
        self.path = path
        rules = [f"type='method_call',destination='{d}'" for d in destinations]
        with open(self.path, "w", encoding="utf-8") as out:
            self.proc = subprocess.Popen(
                ["dbus-monitor", "--address", bmc.bus_address, "--profile", *rules],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
        # The bus takes the monitor's name away once it monitors.
        deadline = time.monotonic() + 10
        while "NameLost" not in self.path.read_text():
            assert self.proc.poll() is None and time.monotonic() < deadline
            time.sleep(0.01)

    def calls(self):
        """(destination, interface, member) of each call seen so far."""
        seen = []
        for line in self.path.read_text().splitlines():
            fields = line.split("\t")
            if fields[0] == "mc" and len(fields) >= 8:
                seen.append((fields[4], fields[6], fields[7]))
        return seen

    def stop(self):
        simbmc.end_process(self.proc)
