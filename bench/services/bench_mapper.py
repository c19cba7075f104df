"""The object mapper as the benchmark needs it.

Parameters:
  "paths": object paths that GetSubTreePaths answers (the power sensors)
  "objects": {path: {service: [interfaces]}} that GetObject answers
"""

import dbus

BUS_NAME = "xyz.openbmc_project.ObjectMapper"
MAIN_OBJ = "/xyz/openbmc_project/object_mapper"
MAIN_IFACE = "xyz.openbmc_project.ObjectMapper"
SYSTEM_BUS = True


def load(mock, parameters):
    mock.bench_paths = dbus.Array(parameters.get("paths", []), signature="s")
    mock.bench_objects = parameters.get("objects", {})


@dbus.service.method(MAIN_IFACE, in_signature="sias", out_signature="as")
def GetSubTreePaths(self, _subtree, _depth, _interfaces):
    return self.bench_paths


@dbus.service.method(MAIN_IFACE, in_signature="sas", out_signature="a{sas}")
def GetObject(self, path, _interfaces):
    return dbus.Dictionary(self.bench_objects.get(path, {}), signature="sas")
