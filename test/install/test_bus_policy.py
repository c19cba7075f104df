"""The MCU response name's bus policy (dbus/), in a private dbus-daemon
whose own policy allows nothing to be owned: root may own the name and
call it, another user may not own it and may only read the properties of
the MCU response object, not call any other object of the owner's
connection, under any of its names."""

import os
import shutil
import signal
import subprocess
import tempfile
import textwrap
import time
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("TARVEX_SOURCE_ROOT", Path(__file__).parents[2]))
POLICY = SOURCE / "dbus" / "xyz.openbmc_project.MCU.response.conf"
NAME = "xyz.openbmc_project.MCU.response"
PATH = "/xyz/openbmc_project/state/mcu"

# A system bus's defaults (those of dbus's system.conf): nothing may be
# owned and no call sent but to the bus itself; replies and signals pass.
# The policy file is included as a system.d file is.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus"/>
  </policy>
  <!-- The host daemon's own name, as its own policy file lets it. -->
  <policy user="root">
    <allow own="{other_name}"/>
  </policy>
  <include>{policy}</include>
</busconfig>
"""

# ipmid's own name and another of its objects: the same connection owns
# them, as it owns NAME.
OTHER_NAME = "xyz.openbmc_project.Ipmi.Host"
OTHER_PATH = "/xyz/openbmc_project/Ipmi"

# Run as some user: owns a name, or calls the owner of NAME
# (get / getall / set of the MCU interface, introspect), addressed to the
# name and object path given; prints the outcome.
CLIENT = textwrap.dedent("""
    import sys, dbus, dbus.bus
    bus = dbus.bus.BusConnection(sys.argv[1])
    what = sys.argv[2]
    destination, path = sys.argv[3:5]
    props, iface = "org.freedesktop.DBus.Properties", "xyz.openbmc_project.State.mcu"
    calls = {"get": (props, "Get", "ss", [iface, "hardDishState"]),
             "getall": (props, "GetAll", "s", [iface]),
             "set": (props, "Set", "ssv", [iface, "hardDishState", dbus.Byte(1, variant_level=1)]),
             "introspect": ("org.freedesktop.DBus.Introspectable", "Introspect", "", [])}
    try:
        if what.startswith("own "):
            print(bus.request_name(what[4:], 4))
        else:
            interface, member, sig, args = calls[what]
            bus.call_blocking(destination, path, interface, member, sig, args, timeout=5)
            print("answered")
    except dbus.exceptions.DBusException as e:
        print(e.get_dbus_name())
""")

# The owner: a Properties object at PATH and another at OTHER_PATH, each
# answering Get, GetAll and Set, under NAME and OTHER_NAME.
OWNER = textwrap.dedent("""
    import sys, dbus, dbus.bus, dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib
    bus = dbus.bus.BusConnection(sys.argv[1], mainloop=DBusGMainLoop())
    class Mcu(dbus.service.Object):
        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, i, p): return dbus.Byte(0)
        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
        def GetAll(self, i): return {}
        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ssv", out_signature="")
        def Set(self, i, p, v): pass
    mcu = Mcu(bus, "%s")
    other = Mcu(bus, "%s")
    print(bus.request_name(sys.argv[2], 4), bus.request_name(sys.argv[3], 4), flush=True)
    GLib.MainLoop().run()
""" % (PATH, OTHER_PATH))


@pytest.fixture
def bus():
    if os.geteuid() != 0:
        pytest.skip("needs root to run peers as root and as another user")
    # Reachable by the other user: not under pytest's private directory.
    tmp = Path(tempfile.mkdtemp(prefix="tarvex-policy-", dir="/tmp"))
    tmp.chmod(0o755)
    socket = tmp / "bus"
    config = tmp / "bus.conf"
    config.write_text(BUS_CONFIG.format(socket=socket, policy=POLICY, other_name=OTHER_NAME))
    daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--config-file", str(config)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while not socket.exists():
        assert daemon.poll() is None, daemon.stderr.read()
        assert time.monotonic() < deadline
        time.sleep(0.01)
    socket.chmod(0o777)
    yield f"unix:path={socket}"
    daemon.send_signal(signal.SIGTERM)
    daemon.wait(timeout=10)
    shutil.rmtree(tmp)


def client(address, what, user=None, destination=NAME, path=PATH):
    prefix = ["setpriv", f"--reuid={user}", "--regid=nogroup", "--clear-groups"] if user else []
    done = subprocess.run([*prefix, "/usr/bin/python3", "-c", CLIENT, address, what,
                           destination, path],
                          capture_output=True, text=True, timeout=30, check=False)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_only_root_owns_the_name(bus):
    assert client(bus, "own " + NAME, user="nobody") == "org.freedesktop.DBus.Error.AccessDenied"
    # The bus's own policy refuses every other name to root too.
    assert client(bus, "own xyz.openbmc_project.Other") == "org.freedesktop.DBus.Error.AccessDenied"
    assert client(bus, "own " + NAME) == "1"


def test_others_only_read_the_mcu_objects_properties(bus):
    owner = subprocess.Popen(["/usr/bin/python3", "-c", OWNER, bus, NAME, OTHER_NAME],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert owner.stdout.readline().strip() == "1 1"
        denied = "org.freedesktop.DBus.Error.AccessDenied"
        for what, destination, path, as_root, as_other in [
                ("get", NAME, PATH, "answered", "answered"),
                ("getall", NAME, PATH, "answered", "answered"),
                ("set", NAME, PATH, "answered", denied),
                ("introspect", NAME, PATH, "answered", denied),
                # Another object of the same connection, under either name.
                ("get", NAME, OTHER_PATH, "answered", denied),
                ("getall", NAME, OTHER_PATH, "answered", denied),
                ("get", OTHER_NAME, OTHER_PATH, "answered", denied),
                # The bus reaches the same object under the other name; it
                # is still only a read of the MCU object.
                ("get", OTHER_NAME, PATH, "answered", "answered"),
                ("set", OTHER_NAME, PATH, "answered", denied)]:
            case = (what, destination, path)
            assert client(bus, what, destination=destination, path=path) == as_root, case
            assert client(bus, what, user="nobody", destination=destination,
                          path=path) == as_other, case
    finally:
        owner.send_signal(signal.SIGTERM)
        owner.wait(timeout=10)
