"""The vendor interfaces the provider calls and hosts, written down once in
interfaces/yaml: the stack's own sdbus++ generates compilable bindings
from them, they are not phosphor-dbus-interfaces' (except the AccountPolicy
properties upstream has, which are upstream's unchanged), and the simulated
BMC's services and the provider's hosted object publish exactly what they
declare."""

import os
import shlex
import subprocess
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest
import yaml

from sim.build_config import cpp_std, stack_prefix, upstream_yaml_root

REPO_DIR = Path(__file__).resolve().parents[2]
YAML_ROOT = REPO_DIR / "interfaces" / "yaml"
VENDOR_INTERFACES = sorted(
    ".".join(p.relative_to(YAML_ROOT).parts)[: -len(".interface.yaml")]
    for p in YAML_ROOT.rglob("*.interface.yaml"))

# sdbus++'s basic types and their D-Bus signatures.
SIGNATURES = {"byte": "y", "boolean": "b", "int16": "n", "uint16": "q",
              "int32": "i", "uint32": "u", "int64": "x", "uint64": "t",
              "double": "d", "string": "s", "object_path": "o"}

# (bus name, object path, interface, the template that stands in for it)
PUBLISHERS = [
    ("xyz.openbmc_project.Smbios.MDR_V2", "/xyz/openbmc_project/Smbios/InbandService",
     "xyz.openbmc_project.Inband.Inband", "inband"),
    ("xyz.openbmc_project.MCU.request", "/xyz/openbmc_project/state/mcu",
     "xyz.openbmc_project.State.mcu", "mcu"),
    ("xyz.openbmc_project.User.Manager", "/xyz/openbmc_project/user",
     "xyz.openbmc_project.User.AccountPolicy", "user_manager"),
]
PROVIDER_OBJECT = ("xyz.openbmc_project.MCU.response", "/xyz/openbmc_project/state/mcu",
                   "xyz.openbmc_project.State.mcu")


def yaml_file(root, interface):
    return root.joinpath(*interface.split(".")).with_suffix(".interface.yaml")


def declared(root, interface):
    """{"properties": {name: (signature, access)}, "methods": {name: (in, out)}}
    of an interface YAML file."""
    text = yaml.safe_load(yaml_file(root, interface).read_text())
    properties = {}
    for prop in text.get("properties", []):
        access = "read" if "readonly" in prop.get("flags", []) else "readwrite"
        properties[prop["name"]] = (SIGNATURES[prop["type"]], access)
    methods = {}
    for method in text.get("methods", []):
        ins = "".join(SIGNATURES[p["type"]] for p in method.get("parameters", []))
        outs = "".join(SIGNATURES[r["type"]] for r in method.get("returns", []))
        methods[method["name"]] = (ins, outs)
    return {"properties": properties, "methods": methods}


def published(bus, name, path, interface):
    """The same shape, from the peer's introspection data."""
    xml = bus.call_blocking(name, path, "org.freedesktop.DBus.Introspectable",
                            "Introspect", "", [])
    node = ElementTree.fromstring(str(xml))
    found = [i for i in node.findall("interface") if i.get("name") == interface]
    assert len(found) == 1, (name, path, interface)
    properties = {p.get("name"): (p.get("type"), p.get("access"))
                  for p in found[0].findall("property")}
    methods = {}
    for method in found[0].findall("method"):
        args = method.findall("arg")
        methods[method.get("name")] = (
            "".join(a.get("type") for a in args if a.get("direction", "in") == "in"),
            "".join(a.get("type") for a in args if a.get("direction") == "out"))
    return {"properties": properties, "methods": methods}


@pytest.fixture
def stack(build_dir):
    return stack_prefix(build_dir)


def test_the_files_declare_the_three_vendor_interfaces():
    assert VENDOR_INTERFACES == ["xyz.openbmc_project.Inband.Inband",
                                 "xyz.openbmc_project.State.mcu",
                                 "xyz.openbmc_project.User.AccountPolicy"]


def test_the_stacks_sdbuspp_generates_bindings_that_compile(stack, build_dir, tmp_path):
    sdbuspp = stack / "bin" / "sdbus++"
    assert sdbuspp.exists(), "the stack has no sdbus++: rebuild it (scripts/build-stack)"
    units = []
    for interface in VENDOR_INTERFACES:
        out = tmp_path.joinpath(*interface.split("."))
        out.mkdir(parents=True)
        for process, file in (("server-header", "server.hpp"), ("server-cpp", "server.cpp"),
                              ("common-header", "common.hpp"),
                              ("client-header", "client.hpp")):
            done = subprocess.run([str(sdbuspp), "-r", str(YAML_ROOT), "interface",
                                   process, interface], capture_output=True, text=True,
                                  check=False)
            assert done.returncode == 0 and done.stdout, (interface, process, done.stderr)
            (out / file).write_text(done.stdout)
        units.append(out / "server.cpp")
        (out / "client.cpp").write_text(
            f"#include <{'/'.join(interface.split('.'))}/client.hpp>\n")
        units.append(out / "client.cpp")
    env = dict(os.environ, PKG_CONFIG_PATH=str(stack / "lib" / "pkgconfig"))
    cflags = subprocess.run(["pkg-config", "--cflags", "sdbusplus", "phosphor-dbus-interfaces"],
                            capture_output=True, text=True, check=True, env=env).stdout
    for unit in units:
        # In the build's own C++ standard, as an image compiles them.
        done = subprocess.run(["g++", f"-std={cpp_std(build_dir)}", "-fsyntax-only",
                               "-Wall", "-Werror",
                               f"-I{tmp_path}", *shlex.split(cflags), str(unit)],
                              capture_output=True, text=True, check=False)
        assert done.returncode == 0, (unit, done.stderr[-3000:])


def test_vendor_interfaces_are_not_upstream_and_the_extension_keeps_upstreams_part(stack):
    upstream_root = upstream_yaml_root(stack)
    assert yaml_file(upstream_root, "xyz.openbmc_project.Sensor.Value").exists()
    for interface in ("xyz.openbmc_project.Inband.Inband", "xyz.openbmc_project.State.mcu"):
        assert not yaml_file(upstream_root, interface).exists(), interface
    policy = "xyz.openbmc_project.User.AccountPolicy"
    upstream = declared(upstream_root, policy)
    ours = declared(YAML_ROOT, policy)
    extension = {k: v for k, v in ours["properties"].items()
                 if k not in upstream["properties"]}
    assert extension == {"PasswordComplexity": ("y", "readwrite")}
    assert {k: ours["properties"][k] for k in upstream["properties"]} == upstream["properties"]
    assert ours["methods"] == upstream["methods"]


def test_the_simulated_services_and_the_provider_publish_what_the_files_declare(
        make_bmc, libtarvex):
    bmc = make_bmc(providers=[libtarvex],
                   services=[template for *_, template in PUBLISHERS])
    bus = bmc.client_bus()
    for name, path, interface, _ in PUBLISHERS:
        want = declared(YAML_ROOT, interface)
        if interface == PROVIDER_OBJECT[2]:
            provider = published(bus, *PROVIDER_OBJECT)
            service = published(bus, name, path, interface)
            # The interface is split between the two peers, each property
            # published by one of them.
            assert not set(provider["properties"]) & set(service["properties"])
            assert {**provider["properties"], **service["properties"]} == want["properties"]
            assert provider["methods"] == service["methods"] == want["methods"] == {}
            assert set(service["properties"]) == {
                "hardDishOperationOk", "voltageState", "powerButtonState"}
        else:
            assert published(bus, name, path, interface) == want, interface
