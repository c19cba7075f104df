#!/usr/bin/python3
"""A fake of ipmid's execute method for the bridge's tests.

    /usr/bin/python3 fake_ipmid.py      (DBUS_SYSTEM_BUS_ADDRESS names the bus)

Owns xyz.openbmc_project.Ipmi.Host, records every execute call and answers
it by the rules set on its control interface (FakeHost, same object):
Answer(netfn, cmd, cc, data), Hold(netfn, cmd) (no reply until Release()),
Fail(netfn, cmd) (a D-Bus error), Calls(). Unruled requests are answered
0xC1 without data. Prints "ready" once it owns the name.
"""

import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

HOST_NAME = "xyz.openbmc_project.Ipmi.Host"
HOST_PATH = "/xyz/openbmc_project/Ipmi"
HOST_IFACE = "xyz.openbmc_project.Ipmi.Server"
CONTROL_IFACE = "tarvex.test.FakeHost"
FAILURE = "xyz.openbmc_project.Common.Error.InternalFailure"


class Host(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, HOST_PATH)
        self.calls = []
        self.answers = {}
        self.held = set()
        self.failing = set()
        self.waiting = []

    @dbus.service.method(HOST_IFACE, in_signature="yyyaya{sv}",
                         out_signature="(yyyyay)", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def execute(self, netfn, lun, cmd, data, options, sender, reply, error):
        # pylint: disable=too-many-arguments
        self.calls.append(dbus.Struct(
            (netfn, lun, cmd, dbus.ByteArray(bytes(data)),
             dbus.Dictionary(options, signature="sv"), sender),
            signature="yyyaya{sv}s"))
        key = (int(netfn), int(cmd))
        if key in self.failing:
            error(dbus.DBusException("execute failed on purpose", name=FAILURE))
            return
        cc, out = self.answers.get(key, (0xC1, b""))
        result = dbus.Struct(
            (dbus.Byte(netfn | 1), dbus.Byte(lun), dbus.Byte(cmd),
             dbus.Byte(cc), dbus.ByteArray(out)),
            signature="yyyyay")
        if key in self.held:
            self.waiting.append((reply, result))
        else:
            reply(result)

    @dbus.service.method(CONTROL_IFACE, in_signature="yyyay")
    def Answer(self, netfn, cmd, cc, data):
        self.answers[(int(netfn), int(cmd))] = (int(cc), bytes(data))

    @dbus.service.method(CONTROL_IFACE, in_signature="yy")
    def Hold(self, netfn, cmd):
        self.held.add((int(netfn), int(cmd)))

    @dbus.service.method(CONTROL_IFACE, in_signature="yy")
    def Fail(self, netfn, cmd):
        self.failing.add((int(netfn), int(cmd)))

    @dbus.service.method(CONTROL_IFACE, out_signature="u")
    def Release(self):
        """Answers every held call, oldest first; holds no more."""
        waiting, self.waiting = self.waiting, []
        self.held.clear()
        for reply, result in waiting:
            reply(result)
        return len(waiting)

    @dbus.service.method(CONTROL_IFACE, out_signature="a(yyyaya{sv}s)")
    def Calls(self):
        return dbus.Array(self.calls, signature="(yyyaya{sv}s)")

    @dbus.service.method(CONTROL_IFACE, out_signature="u")
    def Waiting(self):
        return len(self.waiting)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    host = Host(bus)
    if bus.request_name(HOST_NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != \
            dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print(f"fake_ipmid: {HOST_NAME} is taken", file=sys.stderr)
        return 1
    print("ready", flush=True)
    GLib.MainLoop().run()
    return 0 if host else 1


if __name__ == "__main__":
    sys.exit(main())
