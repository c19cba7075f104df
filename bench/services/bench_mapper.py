"""The object mapper as the benchmark needs it: the provider's power
reading asks it for the power sensors, and the host's own Get Device ID
for the object implementing the BMC state (every request, as on a BMC).

Parameters:
  "paths": object paths that GetSubTreePaths answers (the power sensors),
    those under the subtree asked for
  "objects": {path: {service: [interfaces]}} that GetObject answers
  "subtree": {path: {service: [interfaces]}} that GetSubTree answers, the
    objects under the subtree asked for that implement one of the
    interfaces asked for (default: the BMC state manager's object)
"""

import dbus

BUS_NAME = "xyz.openbmc_project.ObjectMapper"
MAIN_OBJ = "/xyz/openbmc_project/object_mapper"
MAIN_IFACE = "xyz.openbmc_project.ObjectMapper"
SYSTEM_BUS = True

BMC_STATE = {
    "/xyz/openbmc_project/state/bmc0": {
        "xyz.openbmc_project.State.BMC": ["xyz.openbmc_project.State.BMC"],
    },
}


def under(path, subtree):
    return subtree == "/" or path == subtree or path.startswith(subtree.rstrip("/") + "/")


def load(mock, parameters):
    mock.bench_paths = list(parameters.get("paths", []))
    mock.bench_objects = parameters.get("objects", {})
    mock.bench_subtree = parameters.get("subtree", BMC_STATE)


@dbus.service.method(MAIN_IFACE, in_signature="sias", out_signature="as")
def GetSubTreePaths(self, subtree, _depth, _interfaces):
    return dbus.Array([p for p in self.bench_paths if under(p, subtree)], signature="s")


@dbus.service.method(MAIN_IFACE, in_signature="sias", out_signature="a{sa{sas}}")
def GetSubTree(self, subtree, _depth, interfaces):
    found = {}
    for path, services in self.bench_subtree.items():
        if not under(path, subtree):
            continue
        matching = {service: ifaces for service, ifaces in services.items()
                    if not interfaces or set(ifaces) & set(interfaces)}
        if matching:
            found[path] = matching
    return dbus.Dictionary(found, signature="sa{sas}")


@dbus.service.method(MAIN_IFACE, in_signature="sas", out_signature="a{sas}")
def GetObject(self, path, _interfaces):
    return dbus.Dictionary(self.bench_objects.get(path, {}), signature="sas")
