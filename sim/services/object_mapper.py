"""The object mapper, answering from what the other services host now.

Each answer is worked out when the call arrives, by introspecting every
well-known name on the bus (its own, the bus's and those owned by the
calling process excepted: the caller is blocked in its call and could not
answer). The introspection calls show up in those services' call logs as
org.freedesktop.DBus.Introspectable.Introspect from the mapper's sender.

Methods on xyz.openbmc_project.ObjectMapper:
  GetSubTreePaths(s subtree, i depth, as interfaces) -> as
      the paths below subtree (depth 0: any depth) whose object has one
      of the interfaces (any object when the list is empty), sorted; a
      subtree no service hosts an object at or below:
      xyz.openbmc_project.Common.Error.ResourceNotFound, as the real
      mapper answers (a known subtree without a match is an empty list);
  GetSubTree(s subtree, i depth, as interfaces) -> a{sa{sas}}
      {path: {service: [all its interfaces of that object]}} for the same
      paths as GetSubTreePaths (phosphor-host-ipmid's settings lookup, the
      allowlist filter's, asks it);
  GetObject(s path, as interfaces) -> a{sas}
      {service: [all its interfaces of that object, sorted]} for every
      service hosting path with one of the interfaces (any, when the list
      is empty), sorted by service; no service at all:
      xyz.openbmc_project.Common.Error.ResourceNotFound, as the real
      mapper answers. GetSubTreePaths with no interfaces lists the inner
      nodes of the tree too, as the real mapper does.

Parameters (also while running: SetParameters(s json) on
org.freedesktop.DBus.Mock, merged into the current ones; the call log
leaves that interface out):
  "subtree_paths": [path, ...]  GetSubTreePaths answers exactly this list,
                                in this order, whatever the bus hosts;
  "get_object": "live" (default) | "none": answer {} (a success with no
                service) | "two": the live answer plus "second_service"
                with the same interfaces;
  "second_service": the name "two" adds, default
                    "xyz.openbmc_project.Sim.SecondService";
  "wrong_reply": [member, ...]  those members answer a plain string "s"
                 instead of their signature.
Faults of the knobs (sim/service.py) apply as well: absent, error, delay.
"""

import json
import xml.etree.ElementTree as ElementTree

import dbus

BUS_NAME = "xyz.openbmc_project.ObjectMapper"
MAIN_OBJ = "/xyz/openbmc_project/object_mapper"
MAIN_IFACE = "xyz.openbmc_project.ObjectMapper"
SYSTEM_BUS = True

CONTROL_IFACE = "org.freedesktop.DBus.Mock"
NOT_FOUND = "xyz.openbmc_project.Common.Error.ResourceNotFound"
# Introspection of a service that hangs must not hang the mapper for long.
INTROSPECT_TIMEOUT = 2.0
SETTINGS = {}


def load(_mock, parameters):
    SETTINGS.clear()
    SETTINGS.update(parameters)


def under(path, subtree, depth):
    """True when path lies strictly below subtree, within depth levels."""
    base = subtree.rstrip("/")
    if not path.startswith(base + "/"):
        return False
    rest = path[len(base) + 1:]
    return depth <= 0 or rest.count("/") < depth


def owner_pid(bus, name):
    try:
        return int(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
                   .GetConnectionUnixProcessID(name,
                                               dbus_interface="org.freedesktop.DBus"))
    except dbus.exceptions.DBusException:
        return None


def services_to_ask(bus, sender):
    """Well-known names of the bus, without the mapper's and the caller's."""
    driver = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
    names = driver.ListNames(dbus_interface="org.freedesktop.DBus")
    caller = owner_pid(bus, sender)
    wanted = []
    for name in sorted(str(n) for n in names):
        if name.startswith(":") or name in ("org.freedesktop.DBus", BUS_NAME):
            continue
        if caller is not None and owner_pid(bus, name) == caller:
            continue
        wanted.append(name)
    return wanted


def introspect(bus, service, path):
    """(interfaces, child node names) of one object; empty when it fails."""
    try:
        xml = bus.call_blocking(service, path, "org.freedesktop.DBus.Introspectable",
                                "Introspect", "", [], timeout=INTROSPECT_TIMEOUT)
        tree = ElementTree.fromstring(str(xml))
    except (dbus.exceptions.DBusException, ElementTree.ParseError):
        return [], []
    # The mock's own control interface is the simulation's, not the service's.
    ifaces = [i.get("name") for i in tree.findall("interface")
              if i.get("name") != CONTROL_IFACE]
    children = [n.get("name") for n in tree.findall("node") if n.get("name")]
    return ifaces, children


def objects_of(bus, service, root="/"):
    """{path: [interfaces]} of every object a service hosts at or below
    root, the inner nodes of its tree too (with no interface), as the real
    mapper keeps them; a path with neither interfaces nor children is not
    there."""
    found = {}
    pending = [root]
    while pending:
        path = pending.pop()
        ifaces, children = introspect(bus, service, path)
        if ifaces or children:
            found[path] = ifaces
        for child in children:
            pending.append(path.rstrip("/") + "/" + child)
    return found


def wants(ifaces, wanted):
    return not wanted or any(i in ifaces for i in wanted)


def subtree_objects(connection, sender, root, subtree, depth, interfaces):
    """({path: {service: interfaces}} of the objects below subtree within
    depth that have one of the interfaces, and whether any service hosts
    an object at or below root), introspecting each service from root."""
    tree = {}
    known = False
    for service in services_to_ask(connection, sender):
        for path, ifaces in objects_of(connection, service, root).items():
            known = True
            if under(path, subtree, int(depth)) and wants(ifaces, interfaces):
                tree.setdefault(path, {})[service] = ifaces
    return tree, known


def wrong_reply(member):
    return member in SETTINGS.get("wrong_reply", [])


# The reply signature is left to the value, so "wrong_reply" can answer a
# string; every regular answer is built with its signature.
@dbus.service.method(MAIN_IFACE, in_signature="sias", out_signature=None,
                     sender_keyword="sender", async_callbacks=("ok", "fail"))
def GetSubTreePaths(self, subtree, depth, interfaces, sender=None, ok=None, fail=None):
    if wrong_reply("GetSubTreePaths"):
        ok(dbus.String("not a list of paths"))
        return
    if "subtree_paths" in SETTINGS:
        ok(dbus.Array(SETTINGS["subtree_paths"], signature="s"))
        return
    # Introspecting from the subtree keeps the walk short.
    tree, known = subtree_objects(self.connection, sender, subtree.rstrip("/") or "/",
                                  subtree, depth, interfaces)
    if not known and subtree.rstrip("/"):
        fail(dbus.exceptions.DBusException(f"no object at or below {subtree}", name=NOT_FOUND))
        return
    ok(dbus.Array(sorted(tree), signature="s"))


@dbus.service.method(MAIN_IFACE, in_signature="sias", out_signature=None,
                     sender_keyword="sender", async_callbacks=("ok", "fail"))
def GetSubTree(self, subtree, depth, interfaces, sender=None, ok=None, fail=None):
    if wrong_reply("GetSubTree"):
        ok(dbus.String("not a subtree"))
        return
    tree, _ = subtree_objects(self.connection, sender, subtree, subtree, depth, interfaces)
    ok(dbus.Dictionary({p: dbus.Dictionary({s: dbus.Array(i, signature="s")
                                            for s, i in tree[p].items()}, signature="sas")
                        for p in sorted(tree)}, signature="sa{sas}"))


@dbus.service.method(MAIN_IFACE, in_signature="sas", out_signature=None,
                     sender_keyword="sender", async_callbacks=("ok", "fail"))
def GetObject(self, path, interfaces, sender=None, ok=None, fail=None):
    if wrong_reply("GetObject"):
        ok(dbus.String("not a map of services"))
        return
    mode = SETTINGS.get("get_object", "live")
    if mode == "none":
        ok(dbus.Dictionary({}, signature="sas"))
        return
    answer = {}
    for service in services_to_ask(self.connection, sender):
        ifaces, _ = introspect(self.connection, service, path)
        # Each service with one of the interfaces, with all of its own there.
        if ifaces and (not interfaces or any(i in ifaces for i in interfaces)):
            answer[service] = sorted(ifaces)
    if mode == "two" and answer:
        second = SETTINGS.get("second_service", "xyz.openbmc_project.Sim.SecondService")
        answer.setdefault(second, list(next(iter(answer.values()))))
    if not answer:
        fail(dbus.exceptions.DBusException(f"no service hosts {path}", name=NOT_FOUND))
        return
    ok(dbus.Dictionary({s: dbus.Array(answer[s], signature="s") for s in sorted(answer)},
                       signature="sas"))


@dbus.service.method(CONTROL_IFACE, in_signature="s", out_signature="")
def SetParameters(self, text):
    SETTINGS.update(json.loads(text))
