"""What every fault cell needs: restarting a service under the running
daemon, the check that the daemon still serves, and a wrapper of the
daemon's command line that puts the unit files in a faulty state inside
its mount namespace."""

import os
import time
from pathlib import Path

from sim.protocol import OEM, OEM_CMD, iana_bytes

HERE = Path(__file__).resolve().parent
TEMPLATES = HERE / "templates"
# The OEM command's NetFn and command, for frame(*OEM_COMMAND, data).
OEM_COMMAND = (OEM, OEM_CMD)


def restart_service(bmc, name, timeout=30.0):
    """Ends one service by its pid and starts it again on the same bus."""
    service = bmc.service(name)
    if bmc.is_real(name):
        service.stop_service()
        service.restart(timeout)
        return
    # A real mapper learns of the service again by a scan of its own.
    mapper = bmc.services.get("object_mapper") if bmc.is_real("object_mapper") else None
    scans = mapper.scans(bus_name(service)) if mapper else 0
    service.stop()
    service.ready_path.unlink(missing_ok=True)
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bmc.bus_address,
               DBUS_SESSION_BUS_ADDRESS=bmc.bus_address)
    for key in ("DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE"):
        env.pop(key, None)
    service.start(env)
    deadline = time.monotonic() + timeout
    while not service.ready():
        if time.monotonic() > deadline:
            raise AssertionError(f"{name} not ready again after {timeout} s")
        time.sleep(0.01)
    if mapper:
        mapper.wait_for_scan(bus_name(service), scans, timeout)


def bus_name(service):
    """The well-known name a stand-in's template owns."""
    for line in service.template.read_text().splitlines():
        if line.startswith("BUS_NAME = "):
            return line.split("=", 1)[1].strip().strip('"')
    raise AssertionError(f"no BUS_NAME in {service.template}")


def still_serving(bmc, iana):
    """The daemon answers its own command and the provider's dispatcher."""
    prefix = iana_bytes(iana)
    cc, data = bmc.frame(0x06, 0x01)
    own = cc == 0 and len(data) == 15
    # An unknown sub-command: the dispatcher answers 0xC1 and leaves the
    # length as it was, so the host sends back one (zero) byte.
    cc, data = bmc.frame(*OEM_COMMAND, prefix + b"\x0a")
    provider = cc == 0xC1 and data[:3] == prefix
    return own and provider and bmc.daemon_proc.poll() is None


def wait_until(predicate, timeout):
    """Waits until predicate() holds; a failure after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s: {predicate}")
        time.sleep(0.02)
    return True


# Run inside the daemon's mount namespace, after the launcher's own mounts
# and before the daemon: $1 is the fault, the rest the daemon's command
# line, which the script ends by running. Each leaves the sandbox as the
# host sees it untouched where it can, so a test can compare afterwards.
UNIT_FAULT_SCRIPT = r"""
set -e
fault=$1
shift
dir=/lib/systemd/system
case "$fault" in
    none | missing | no-port-line)
        # Missing: the launcher leaves the file out of the sandbox; with no
        # port line it writes a text that has none.
        ;;
    not-regular)
        # Where the launcher left the file out: a FIFO, which a blocking
        # read would wait on for ever.
        mkfifo "$dir/$UNIT_FAULT_FILE"
        ;;
    unreadable)
        chmod 000 "$dir/$UNIT_FAULT_FILE"
        ;;
    unwritable)
        mount -o remount,bind,ro "$dir"
        ;;
    disk-full)
        keep=$(mktemp -d)
        cp -a "$dir/." "$keep/"
        mount -t tmpfs -o size=64k,mode=0755 unit-fault "$dir"
        cp -a "$keep/." "$dir/"
        rm -rf "$keep"
        dd if=/dev/zero of="$dir/.filler" bs=4k 2>/dev/null || true
        ;;
    *)
        echo "unknown unit fault: $fault" >&2
        exit 2
        ;;
esac
# Root reads and writes through modes: drop the capabilities that let it.
exec setpriv --inh-caps=-dac_override,-dac_read_search \
    --bounding-set=-dac_override,-dac_read_search -- "$@"
"""


def unit_fault_wrapper(fault):
    """daemon_wrapper of SimulatedBmc that puts `fault` in place ("none"
    for no fault) and then runs the daemon's command line."""
    return ["/bin/sh", "-c", UNIT_FAULT_SCRIPT, "sh", fault]
