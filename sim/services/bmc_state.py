"""The BMC state manager: the BMC's requested and current state.

Parameters:
  "current_state": CurrentBMCState, default
                   "xyz.openbmc_project.State.BMC.BMCState.Ready";
  "reboot_command": a command line (list) run once a Reboot or HardReboot
                   transition has been set, after the Set is answered, as
                   the real manager starts the reboot target (on the
                   emulated BMC: ["systemctl", "reboot"]).
Interface xyz.openbmc_project.State.BMC on /xyz/openbmc_project/state/bmc0:
  RequestedBMCTransition (s)  read-write; a Set takes only a string naming
                              a transition (...Transition.Reboot,
                              .HardReboot, .None), otherwise it answers
                              xyz.openbmc_project.Common.Error.InvalidArgument
                              (org.freedesktop.DBus.Error.InvalidArgs for
                              another type), as the real manager refuses;
  CurrentBMCState (s), LastRebootTime (t).
Without "reboot_command" nothing reboots: the request is only kept.

Faults come from the knobs (sim/service.py).
"""

import subprocess

import dbus
from gi.repository import GLib

from sim.properties import refuse, require_known, require_writable

BUS_NAME = "xyz.openbmc_project.State.BMC"
MAIN_OBJ = "/xyz/openbmc_project/state/bmc0"
MAIN_IFACE = "xyz.openbmc_project.State.BMC"
SYSTEM_BUS = True

TRANSITION_PREFIX = "xyz.openbmc_project.State.BMC.Transition."
TRANSITIONS = {TRANSITION_PREFIX + t for t in ("Reboot", "HardReboot", "None")}
READ_ONLY = {"CurrentBMCState", "LastRebootTime"}


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {
        "RequestedBMCTransition": dbus.String(TRANSITION_PREFIX + "None"),
        "CurrentBMCState": dbus.String(parameters.get(
            "current_state", "xyz.openbmc_project.State.BMC.BMCState.Ready")),
        "LastRebootTime": dbus.UInt64(0),
    })
    mock.reboot_command = parameters.get("reboot_command")


@dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ssv", out_signature="")
def Set(self, interface_name, property_name, value):
    require_known(self, interface_name, property_name)
    require_writable(READ_ONLY, property_name)
    if property_name == "RequestedBMCTransition":
        if not isinstance(value, dbus.String):
            refuse("org.freedesktop.DBus.Error.InvalidArgs",
                   "RequestedBMCTransition takes a string")
        if str(value) not in TRANSITIONS:
            refuse("xyz.openbmc_project.Common.Error.InvalidArgument",
                   f"no transition {value}")
    self.UpdateProperties(interface_name, {property_name: value})
    command = getattr(self, "reboot_command", None)
    if (command and property_name == "RequestedBMCTransition"
            and str(value) != TRANSITION_PREFIX + "None"):
        GLib.idle_add(lambda: subprocess.Popen(command) and False)
