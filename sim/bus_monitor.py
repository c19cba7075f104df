"""dbus-monitor on a simulated BMC's bus, for tests that must see what
crossed the bus itself (order of calls, or that a call was never sent)."""

import subprocess
import time

from sim.process import end_process

# A name nobody owns: a call to it comes back as an error at once, and the
# monitor's copy of it marks that everything the bus routed before has been
# written out.
BARRIER = "org.tarvex.Test.MonitorBarrier"


class BusMonitor:
    """dbus-monitor on the BMC's bus: every method call to the given
    names, in the order the bus routed them."""

    def __init__(self, bmc, path, destinations):
        self.bmc = bmc
        self.path = path
        self.barriers = 0
        rules = [f"type='method_call',destination='{d}'"
                 for d in [*destinations, BARRIER]]
        with open(self.path, "w", encoding="utf-8") as out:
            self.proc = subprocess.Popen(
                ["dbus-monitor", "--address", bmc.bus_address, "--profile", *rules],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
        # The bus takes the monitor's name away once it monitors.
        deadline = time.monotonic() + 10
        while "NameLost" not in self.path.read_text():
            assert self.proc.poll() is None and time.monotonic() < deadline
            time.sleep(0.01)

    def _seen(self):
        seen = []
        for line in self.path.read_text().splitlines():
            fields = line.split("\t")
            if fields[0] == "mc" and len(fields) >= 8:
                seen.append((fields[4], fields[6], fields[7]))
        return seen

    def calls(self, timeout=10.0):
        """(destination, interface, member) of each call the bus routed
        before this one, all of them: a barrier call is sent and awaited in
        the monitor's output first."""
        import dbus  # pylint: disable=import-outside-toplevel
        self.barriers += 1
        try:
            self.bmc.client_bus().call_blocking(
                BARRIER, "/", "org.tarvex.Test", "Barrier", "", [], timeout=5)
        except dbus.exceptions.DBusException:
            pass
        deadline = time.monotonic() + timeout
        while True:
            seen = self._seen()
            if sum(1 for call in seen if call[0] == BARRIER) >= self.barriers:
                return [call for call in seen if call[0] != BARRIER]
            assert time.monotonic() < deadline, "the monitor missed its barrier"
            time.sleep(0.01)

    def stop(self):
        end_process(self.proc)
