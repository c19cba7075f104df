#!/usr/bin/python3
"""Runs one simulated BMC service on the private bus.

A service is a python-dbusmock template under sim/services/ (BUS_NAME,
MAIN_OBJ, MAIN_IFACE, optional IS_OBJECT_MANAGER, load(mock, parameters)).
Around the mock this runner adds what the tests need:

- every method call the service receives is appended, before it is
  handled, as one JSON line to the calls file: member, interface, path,
  signature, args, sender;
- the knobs file (JSON, re-read whenever it changes, so a test may change
  it while the service runs) injects faults:

    {"errors": [{"member": "Get", "interface": "...", "path": "...",
                 "args": ["xyz.Iface", "Prop"],
                 "name": "xyz.openbmc_project.Common.Error.InternalFailure",
                 "message": "text"}],
     "delays": [{"member": "Get", "seconds": 5}],
     "wrong_types": [{"path": "...", "interface": "...",
                      "property": "Value", "signature": "s",
                      "value": "not a number"}]}

  A rule matches a call when each of member, interface, path it names is
  equal and "args" is a prefix of the call's arguments; absent fields match
  anything. A delayed call is answered (or refused, if an error rule also
  matches) after that many seconds without blocking the service's other
  calls. A wrong_types rule makes Properties.Get and GetAll answer that
  property with a variant of the given signature.

The bus name is requested only after the template has loaded, and then the
ready file is created: its existence means the service answers.
"""

import argparse
import json
import os
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbusmock.mockobject
from gi.repository import GLib

from sim.dbus_values import to_json, typed_value

PROPERTIES_IFACE = "org.freedesktop.DBus.Properties"
# The mock's own control interface is how tests reshape a service; those
# calls are not the traffic under test.
CONTROL_IFACE = "org.freedesktop.DBus.Mock"
# dbus-python takes a filter's None for "handled": say so explicitly.
NOT_HANDLED = dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED


def call_record(msg):
    """The calls-file entry of one incoming method call."""
    return {
        "member": msg.get_member(),
        "interface": msg.get_interface(),
        "path": msg.get_path(),
        "signature": msg.get_signature(),
        "args": to_json(msg.get_args_list()),
        "sender": msg.get_sender(),
    }


def rule_matches(rule, call):
    """True when a knob rule names this call (see the module text)."""
    for key in ("member", "interface", "path"):
        if key in rule and rule[key] != call[key]:
            return False
    wanted = rule.get("args", [])
    return call["args"][: len(wanted)] == wanted


def first_match(rules, call):
    for rule in rules:
        if rule_matches(rule, call):
            return rule
    return None


def wrong_type_for(rules, path, interface, prop):
    """The wrong_types rule for one property, or None."""
    for rule in rules:
        if (
            rule.get("path", path) == path
            and rule["interface"] == interface
            and rule["property"] == prop
        ):
            return rule
    return None


class Knobs:
    """The knobs file, read again whenever its contents may have changed."""

    def __init__(self, path):
        self.path = path
        self.stamp = None
        self.data = {}

    def get(self):
        try:
            st = os.stat(self.path)
        except FileNotFoundError:
            self.stamp, self.data = None, {}
            return self.data
        stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        if stamp != self.stamp:
            with open(self.path, encoding="utf-8") as f:
                self.data = json.load(f)
            self.stamp = stamp
        return self.data


class Service:
    def __init__(self, bus, calls_path, knobs_path):
        self.bus = bus
        self.calls = open(calls_path, "a", encoding="utf-8", buffering=1)
        self.knobs = Knobs(knobs_path)

    def filter(self, conn, msg):
        if msg.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
            return NOT_HANDLED
        if msg.get_interface() == CONTROL_IFACE:
            return NOT_HANDLED
        call = call_record(msg)
        self.calls.write(json.dumps(call) + "\n")
        knobs = self.knobs.get()
        delay = first_match(knobs.get("delays", []), call)
        if delay is not None:
            GLib.timeout_add(
                int(float(delay["seconds"]) * 1000), self.answer, conn, msg, call
            )
            return dbus.lowlevel.HANDLER_RESULT_HANDLED
        return self.answer(conn, msg, call, dispatch=False)

    def answer(self, conn, msg, call, dispatch=True):
        """Answers a call, or leaves it to the mock.

        From the filter (dispatch False) the result is the filter's; from a
        delay's timer (dispatch True) the mock is called here, and False
        ends the timer.
        """
        knobs = self.knobs.get()
        error = first_match(knobs.get("errors", []), call)
        reply = None
        if error is not None:
            reply = dbus.lowlevel.ErrorMessage(
                msg, error["name"], error.get("message", "")
            )
        elif call["interface"] == PROPERTIES_IFACE:
            reply = self.properties_reply(msg, call, knobs.get("wrong_types", []))
        if reply is not None:
            if not msg.get_no_reply():
                conn.send_message(reply)
            return dbus.lowlevel.HANDLER_RESULT_HANDLED if not dispatch else False
        if dispatch:
            obj = dbusmock.mockobject.objects.get(call["path"])
            if obj is not None:
                obj._message_cb(conn, msg)  # pylint: disable=protected-access
            elif not msg.get_no_reply():
                conn.send_message(
                    dbus.lowlevel.ErrorMessage(
                        msg,
                        "org.freedesktop.DBus.Error.UnknownObject",
                        "no object " + call["path"],
                    )
                )
            return False
        return NOT_HANDLED

    @staticmethod
    def properties_reply(msg, call, rules):
        """A Get/GetAll reply with a wrong-typed property, or None."""
        if not rules or call["member"] not in ("Get", "GetAll"):
            return None
        obj = dbusmock.mockobject.objects.get(call["path"])
        if obj is None or not call["args"]:
            return None
        iface = call["args"][0]
        if call["member"] == "Get" and len(call["args"]) > 1:
            rule = wrong_type_for(rules, call["path"], iface, call["args"][1])
            if rule is None:
                return None
            reply = dbus.lowlevel.MethodReturnMessage(msg)
            reply.append(
                typed_value(rule["signature"], rule["value"], 1), signature="v"
            )
            return reply
        props = dict(obj.props.get(iface, {}))
        changed = False
        for name in list(props):
            rule = wrong_type_for(rules, call["path"], iface, name)
            if rule is not None:
                props[name] = typed_value(rule["signature"], rule["value"], 1)
                changed = True
        if not changed:
            return None
        reply = dbus.lowlevel.MethodReturnMessage(msg)
        reply.append(dbus.Dictionary(props, signature="sv"), signature="a{sv}")
        return reply


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--template", required=True)
    parser.add_argument("--calls", required=True)
    parser.add_argument("--knobs", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--parameters", default="{}")
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    address = os.environ["DBUS_SYSTEM_BUS_ADDRESS"]
    bus = dbus.bus.BusConnection(address)

    module = dbusmock.mockobject.load_module(args.template)
    service = Service(bus, args.calls, args.knobs)
    bus.add_message_filter(service.filter)

    manager = getattr(module, "IS_OBJECT_MANAGER", False)
    iface = getattr(module, "MAIN_IFACE", dbusmock.mockobject.OBJECT_MANAGER_IFACE)
    mock = dbusmock.mockobject.DBusMockObject(
        bus, module.MAIN_OBJ, iface, {}, os.devnull, manager
    )
    dbusmock.mockobject.objects[module.MAIN_OBJ] = mock
    mock.AddTemplate(args.template, json.loads(args.parameters))

    flags = dbus.bus.NAME_FLAG_DO_NOT_QUEUE
    if bus.request_name(module.BUS_NAME, flags) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        sys.exit(f"service: cannot own {module.BUS_NAME}")
    with open(args.ready, "w", encoding="utf-8"):
        pass

    loop = GLib.MainLoop()
    bus.add_signal_receiver(
        lambda: loop.quit(),
        signal_name="Disconnected",
        path="/org/freedesktop/DBus/Local",
        dbus_interface="org.freedesktop.DBus.Local",
    )
    loop.run()


if __name__ == "__main__":
    main()
