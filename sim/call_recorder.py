#!/usr/bin/python3
"""Records the method calls one bus name receives, for a real service of
the simulated BMC, which keeps no call log of its own.

A monitor connection (org.freedesktop.DBus.Monitoring.BecomeMonitor) of
the private bus sees every call to the name as the bus routes it; each is
appended to the calls file as one JSON line in the stand-ins' format
(sim/service.py: member, interface, path, signature, args, sender) with
its destination. Calls to the barrier name, which nobody owns, are
recorded too: a reader sends one and waits for its line, and so knows
that every call the bus routed before it is in the file.

    call_recorder.py --name NAME --barrier BARRIER --calls FILE --ready FILE

The ready file is created once the connection monitors.
"""

import argparse
import json
import os

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

from sim.service import NOT_HANDLED, call_record

# A monitor must never send: a call left unhandled would get libdbus's
# automatic error reply, and the bus ends a monitor that sends anything.
HANDLED = dbus.lowlevel.HANDLER_RESULT_HANDLED


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--name", required=True)
    parser.add_argument("--barrier", required=True)
    parser.add_argument("--calls", required=True)
    parser.add_argument("--ready", required=True)
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    calls = open(args.calls, "a", encoding="utf-8", buffering=1)
    wanted = {args.name, args.barrier}
    loop = GLib.MainLoop()

    def record(_conn, msg):
        if msg.get_type() == dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
            if msg.get_destination() in wanted:
                entry = call_record(msg)
                entry["destination"] = msg.get_destination()
                calls.write(json.dumps(entry) + "\n")
            return HANDLED
        if msg.get_type() == dbus.lowlevel.MESSAGE_TYPE_SIGNAL and \
                msg.get_member() == "Disconnected":
            loop.quit()
        return NOT_HANDLED

    bus.add_message_filter(record)
    rules = dbus.Array([f"type='method_call',destination='{name}'" for name in sorted(wanted)],
                       signature="s")
    bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.DBus.Monitoring", "BecomeMonitor", "asu",
                      [rules, dbus.UInt32(0)])
    with open(args.ready, "w", encoding="utf-8"):
        pass
    loop.run()


if __name__ == "__main__":
    main()
