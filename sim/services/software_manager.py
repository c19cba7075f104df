"""The software manager: publishes fetched firmware images for activation.

BUS_NAME xyz.openbmc_project.Software.BMC.Updater, an ObjectManager at
/xyz/openbmc_project/software. Each published image is a new object
/xyz/openbmc_project/software/image_N carrying the interfaces of the
"interfaces" setting, announced with one InterfacesAdded signal whose
dictionary lists them in that order. On xyz.openbmc_project.Software.Activation
it holds Activation (Ready) and RequestedActivation (None); a Set of
RequestedActivation is stored and lands in the call log (member "Set").

Sim interface xyz.openbmc_project.Sim.SoftwareManager on the main object:
  ImageFetched(s FileName)  the download service's notice; publishes an
                            image after "delay" seconds
  Publish(s Name, as Interfaces) -> o
                            publishes an image at once, as other means
                            would; an empty Name picks image_N
  PublishMalformed(s Kind)  emits an InterfacesAdded signal on
                            /xyz/openbmc_project/software with a body that
                            is not oa{sa{sv}}; Kind is one of MALFORMED
  Configure(s Json)         replaces settings below while it runs

Settings (parameters at start, or Configure):
  "delay": seconds between ImageFetched and publication (default 0.2)
  "interfaces": names in signal order (default Version, Activation); a
                name that differs from Activation only in case gets the
                Activation properties, so it looks like one
  "malformed": a Kind: ImageFetched emits that malformed signal instead
  "apply": null, or {"seconds": S, "firmware_revision": {"major": M,
                "minor": N}, "down": D}: the BMC that takes the image
                (without "firmware_revision", the revision its file name
                carries, "bmc-2.10.tar" giving 2.10). Once
                an image's RequestedActivation is Active, its Activation is
                Activating for S seconds (default 1); then the image is the
                BMC's: the run's dev_id.json (SIM_IPMI_CONFIG) gets the new
                firmware revision, Activation becomes Active, and ipmid is
                restarted (the launcher's restart request, SIM_DAEMON_RESTART;
                the BMC made with daemon_restarts=True), down for D seconds
                (default 2), as a BMC reboots into its new image. Without it
                an image is activated in name only: nothing changes.

The same BMC program serves the factory reset: Reset() of
xyz.openbmc_project.Common.FactoryReset on the main object, recorded in the
call log, so a BMC that updates firmware can also be reset. (The smaller
software_updater template serves only the factory reset, under the same
bus name: start one of the two.)

Faults through the runner's knobs, e.g. a failing Set:
  {"errors": [{"member": "Set", "name": "xyz.openbmc_project.Common.Error.NotAllowed"}]}
"""

import json
import os
import re

import dbus
import dbusmock.mockobject
from gi.repository import GLib

BUS_NAME = "xyz.openbmc_project.Software.BMC.Updater"
MAIN_OBJ = "/xyz/openbmc_project/software"
MAIN_IFACE = "xyz.openbmc_project.Sim.SoftwareManager"
IS_OBJECT_MANAGER = True
SYSTEM_BUS = True

OBJECT_MANAGER_IFACE = "org.freedesktop.DBus.ObjectManager"
FACTORY_RESET_IFACE = "xyz.openbmc_project.Common.FactoryReset"
ACTIVATION_IFACE = "xyz.openbmc_project.Software.Activation"
VERSION_IFACE = "xyz.openbmc_project.Software.Version"
ASSOCIATIONS_IFACE = "xyz.openbmc_project.Association.Definitions"
ACTIVATIONS = "xyz.openbmc_project.Software.Activation.Activations."
REQUESTED = "xyz.openbmc_project.Software.Activation.RequestedActivations."

DEFAULT_SETTINGS = {
    "delay": 0.2,
    "interfaces": [VERSION_IFACE, ACTIVATION_IFACE],
    "malformed": None,
    "apply": None,
}
# How often an image's RequestedActivation is looked at when "apply" is set.
APPLY_POLL_MS = 100

# Bodies of an InterfacesAdded signal that a reader of oa{sa{sv}} refuses.
MALFORMED = {
    "string": ("s", ["not an object path"]),
    "path-only": ("o", [dbus.ObjectPath(MAIN_OBJ + "/image_bad")]),
    "flat-dict": ("oa{sv}", [dbus.ObjectPath(MAIN_OBJ + "/image_bad"),
                             dbus.Dictionary({ACTIVATION_IFACE: dbus.String("x")},
                                             signature="sv")]),
}


def load(mock, parameters):
    mock.sim_settings = dict(DEFAULT_SETTINGS)
    mock.sim_settings.update(parameters)
    mock.sim_count = 0


def interface_properties(name, file_name):
    """The properties an image holds on one of its interfaces."""
    if name.lower() == ACTIVATION_IFACE.lower():
        return {
            "Activation": dbus.String(ACTIVATIONS + "Ready"),
            "RequestedActivation": dbus.String(REQUESTED + "None"),
        }
    if name == VERSION_IFACE:
        return {
            "Version": dbus.String(file_name),
            "Purpose": dbus.String(
                "xyz.openbmc_project.Software.Version.VersionPurpose.BMC"),
        }
    if name == ASSOCIATIONS_IFACE:
        # Not a string: the watcher must read past it.
        return {"Associations": dbus.Array([], signature="(sss)")}
    return {}


def emit_added(mock, signature, args):
    sig = dbus.lowlevel.SignalMessage(MAIN_OBJ, OBJECT_MANAGER_IFACE, "InterfacesAdded")
    sig.append(*args, signature=signature)
    mock.connection.send_message(sig)


def publish(mock, name, interfaces, file_name):
    """Adds one image object and announces it; returns its path."""
    mock.sim_count += 1
    path = f"{MAIN_OBJ}/{name or 'image_%d' % mock.sim_count}"
    props = {iface: interface_properties(iface, file_name) for iface in interfaces}
    first = interfaces[0] if interfaces else VERSION_IFACE
    mock.AddObject(path, first, props.get(first, {}), [])
    image = dbusmock.mockobject.objects[path]
    for iface, values in props.items():
        image.props.setdefault(iface, {}).update(values)
    body = dbus.Dictionary(
        {iface: dbus.Dictionary(values, signature="sv") for iface, values in props.items()},
        signature="sa{sv}",
    )
    emit_added(mock, "oa{sa{sv}}", [dbus.ObjectPath(path), body])
    if mock.sim_settings.get("apply") and ACTIVATION_IFACE in props:
        GLib.timeout_add(APPLY_POLL_MS, await_activation, mock, path)
    return path


def set_activation(mock, path, state):
    dbusmock.mockobject.objects[path].UpdateProperties(
        ACTIVATION_IFACE, {"Activation": dbus.String(ACTIVATIONS + state)})


def await_activation(mock, path):
    """Polls the image until it is asked to become active (a GLib source:
    True keeps it)."""
    requested = dbusmock.mockobject.objects[path].props[ACTIVATION_IFACE]["RequestedActivation"]
    if not str(requested).endswith(".Active"):
        return True
    set_activation(mock, path, "Activating")
    seconds = float(mock.sim_settings["apply"].get("seconds", 1))
    GLib.timeout_add(int(seconds * 1000), apply_image, mock, path)
    return False


def revision_of(file_name):
    """The firmware revision an image's file name carries ("bmc-2.10.tar":
    major 2, minor 0x10, as Get Device ID shows 2.10), or None."""
    found = re.search(r"(\d{1,3})\.(\d{2})(?!\d)", file_name)
    if not found or int(found.group(1)) > 127:
        return None
    return {"major": int(found.group(1)), "minor": int(found.group(2), 16)}


def apply_image(mock, path):
    """The image becomes the BMC's: a new firmware revision in the daemon's
    device-id file, then the daemon restarts on it."""
    apply = mock.sim_settings["apply"]
    dev_id = os.path.join(os.environ["SIM_IPMI_CONFIG"], "dev_id.json")
    with open(dev_id, encoding="utf-8") as f:
        values = json.load(f)
    version = dbusmock.mockobject.objects[path].props.get(VERSION_IFACE, {}).get("Version", "")
    values["firmware_revision"] = dict(apply.get("firmware_revision")
                                       or revision_of(str(version))
                                       or {"major": 1, "minor": 0})
    with open(dev_id + ".tmp", "w", encoding="utf-8") as f:
        json.dump(values, f)
    os.replace(dev_id + ".tmp", dev_id)
    set_activation(mock, path, "Active")
    request = os.environ["SIM_DAEMON_RESTART"]
    with open(request + ".tmp", "w", encoding="utf-8") as f:
        f.write(str(float(apply.get("down", 2))))
    os.replace(request + ".tmp", request)
    return False


def publish_fetched(mock, file_name):
    settings = mock.sim_settings
    if settings.get("malformed"):
        emit_added(mock, *MALFORMED[settings["malformed"]])
    else:
        publish(mock, "", list(settings["interfaces"]), file_name)
    return False


@dbus.service.method(MAIN_IFACE, in_signature="s", out_signature="")
def ImageFetched(self, file_name):
    delay_ms = int(float(self.sim_settings["delay"]) * 1000)
    GLib.timeout_add(delay_ms, publish_fetched, self, str(file_name))


@dbus.service.method(MAIN_IFACE, in_signature="sas", out_signature="o")
def Publish(self, name, interfaces):
    return dbus.ObjectPath(publish(self, str(name), [str(i) for i in interfaces], str(name)))


@dbus.service.method(MAIN_IFACE, in_signature="s", out_signature="")
def PublishMalformed(self, kind):
    emit_added(self, *MALFORMED[str(kind)])


@dbus.service.method(MAIN_IFACE, in_signature="s", out_signature="")
def Configure(self, settings):
    self.sim_settings.update(json.loads(str(settings)))


@dbus.service.method(FACTORY_RESET_IFACE, in_signature="", out_signature="")
def Reset(self):
    """Recorded in the call log; the simulated BMC resets nothing."""
