"""The MCU service: the management microcontroller's state on D-Bus.

It publishes three byte properties on MAIN_IFACE and reads what the IPMI
provider publishes on its own object under RESPONSE_NAME (same path and
interface, another bus name).

Parameters:
  "hardDishOperationOk", "voltageState", "powerButtonState": the initial
      values (default 0 each), bytes unless "signatures" says otherwise;
  "signatures": {"voltageState": "q", ...}: publish a property with
      another D-Bus type than byte (a value of that type is built from
      the number given);
  "confirm": true: confirm disk-status requests, as the real MCU must
      (docs/integration.md): the provider sets "hardDishOperationOk" to 0
      before it publishes a request's values, and once a PropertiesChanged
      of the provider's object carries a new "hardDishId" or
      "hardDishState", "hardDishOperationOk" becomes 1. Only signals sent
      by the owner of RESPONSE_NAME count: a signal of the same path and
      interface from any other peer is not the provider's;
  "signal_log": a file that gets one JSON line for every signal the
      provider's object sends (from RESPONSE_NAME's owner alone) (PropertiesChanged from MAIN_OBJ, and
      InterfacesAdded/Removed naming MAIN_OBJ): member, path, sender,
      args. The service runs before the provider is loaded, so the log
      holds the signals of loading too.

Absent service, wrong-typed replies and error replies: the runner's knobs
(sim/service.py).
"""

import json

import dbus
from gi.repository import GLib

from sim.dbus_values import to_json, typed_value

BUS_NAME = "xyz.openbmc_project.MCU.request"
MAIN_OBJ = "/xyz/openbmc_project/state/mcu"
MAIN_IFACE = "xyz.openbmc_project.State.mcu"
SYSTEM_BUS = True

RESPONSE_NAME = "xyz.openbmc_project.MCU.response"
PROPERTIES_IFACE = "org.freedesktop.DBus.Properties"
OBJECT_MANAGER_IFACE = "org.freedesktop.DBus.ObjectManager"

STATE_PROPERTIES = ("hardDishOperationOk", "voltageState", "powerButtonState")
REQUEST_PROPERTIES = ("hardDishId", "hardDishState")


def as_type(signature, number):
    """The number as a value of a basic D-Bus type."""
    if signature == "s":
        return str(number)
    if signature == "b":
        return bool(number)
    if signature == "d":
        return float(number)
    return number


def load(mock, parameters):
    signatures = parameters.get("signatures", {})
    for name in STATE_PROPERTIES:
        signature = signatures.get(name, "y")
        value = parameters.get(name, 0)
        mock.AddProperty(MAIN_IFACE, name, typed_value(signature, as_type(signature, value)))

    conn = mock.connection
    own_name = conn.get_unique_name()
    log = None
    if parameters.get("signal_log"):
        # pylint: disable-next=consider-using-with
        log = open(parameters["signal_log"], "a", encoding="utf-8", buffering=1)

    pending = []

    def confirm():
        mock.UpdateProperties(MAIN_IFACE, {"hardDishOperationOk": dbus.Byte(1)})

    def confirm_late():
        pending.clear()
        confirm()
        return False

    def provider_signal(*args, **kw):
        # The match names the provider's bus name, so the bus library
        # delivers only what its owner sends; the service's own object,
        # which shares path and interface, is never that owner.
        if kw["sender"] == own_name:
            return
        member, path = kw["member"], kw["path"]
        if member in ("InterfacesAdded", "InterfacesRemoved") and args[0] != MAIN_OBJ:
            return
        if member == "PropertiesChanged" and (path != MAIN_OBJ or args[0] != MAIN_IFACE):
            return
        if log is not None:
            record = {"member": member, "path": path, "sender": kw["sender"],
                      "args": to_json(list(args))}
            log.write(json.dumps(record) + "\n")
        if (member == "PropertiesChanged" and parameters.get("confirm")
                and any(p in args[1] for p in REQUEST_PROPERTIES)):
            delay = parameters.get("confirm_after")
            if delay:
                if pending:
                    GLib.source_remove(pending.pop())
                pending.append(GLib.timeout_add(int(delay * 1000), confirm_late))
            else:
                confirm()

    for interface, member in ((PROPERTIES_IFACE, "PropertiesChanged"),
                              (OBJECT_MANAGER_IFACE, "InterfacesAdded"),
                              (OBJECT_MANAGER_IFACE, "InterfacesRemoved")):
        conn.add_signal_receiver(
            provider_signal, signal_name=member, dbus_interface=interface,
            bus_name=RESPONSE_NAME,
            sender_keyword="sender", member_keyword="member", path_keyword="path",
        )
