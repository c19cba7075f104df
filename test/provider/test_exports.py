"""The provider's dynamic symbol table: every name that ipmid, an image or
another provider may call is exported, and nothing else is.

The names are written out here rather than read from the linker's version
script, so that a script that loses one fails this test."""

import os
import re
import subprocess

import pytest

LIBRARY = os.environ["TARVEX_LIBRARY"]

NS = "tarvex::ipmi::"

FUNCTIONS = [
    "setupTarvexCmdControl",
    "register_tarvex_functions",
    "ipmiGetHeartBeatSignal",
    "ipmiSetHardDishStatus",
    "ipmiGetPowerStatus",
    "ipmiGetPowerButtonStatus",
    # The OEM command's decoding class.
    *(NS + "TarvexCmdHandler::" + m for m in [
        "setPowerThreshold", "getPowerThreshold", "getPower",
        "setDevFactoryReset", "firmWareUpdate", "getProtocolState",
        "setProtocolState", "setProtocolPort", "setPasswordComplexity",
        "getPasswordComplexity"]),
    # Its back-end.
    *(NS + "TarvexCmdControl::" + m for m in [
        "setPowerThdProperty", "getPowerThdProperty", "getPower",
        "setFactoryReset", "updateFirmware", "getProtocolState",
        "setProtocolState", "setProtocolPort", "setUserPasswordComplexity",
        "getUserPasswordComplexity"]),
    # The image watcher.
    *(NS + f for f in [
        "monitorForSoftwareAvailable", "softwareInterfaceAdded",
        "activateImage", "endImageWatch"]),
    # The per-service operations.
    *(NS + f for f in [
        "getDropbearInfo", "getIpmiInfo", "getHttpsInfo", "getKvmInfo",
        "getSnmpdInfo", "setSshState", "setIpmiState", "setHttpsState",
        "setKvmState", "setSnmpdState", "getSnmpdPort", "setSnmpdPort"]),
]

VARIABLES = [
    NS + "handler",
    NS + "connection",
    "defaultIpmiPort",
    "defaultSshPort",
    "defaultSnmpdPort",
]

# Exported beside those because the class's constructor and destructor go
# with its methods.
ALSO_ALLOWED = [
    NS + "TarvexCmdHandler::TarvexCmdHandler",
    NS + "TarvexCmdHandler::~TarvexCmdHandler",
]


def exported():
    """(kind letter, demangled name without parameters) of every defined
    dynamic symbol, the version node left out."""
    out = subprocess.run(
        ["nm", "-D", "-C", "--defined-only", LIBRARY],
        capture_output=True, text=True, check=True).stdout
    symbols = set()
    for line in out.splitlines():
        match = re.match(r"^[0-9a-f]+ (\w) (.+?)(@@?\w+)?$", line)
        assert match, line
        kind, name = match.group(1), match.group(2)
        if kind == "A":
            continue
        symbols.add((kind, name.split("(")[0]))
    return symbols


@pytest.fixture(scope="module")
def symbols():
    return exported()


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_is_exported(symbols, name):
    assert ("T", name) in symbols


@pytest.mark.parametrize("name", VARIABLES)
def test_variable_is_exported(symbols, name):
    assert any(n == name and k in "BD" for k, n in symbols), \
        sorted(n for _, n in symbols)


def test_nothing_else_is_exported(symbols):
    allowed = set(FUNCTIONS) | set(VARIABLES) | set(ALSO_ALLOWED)
    extra = sorted(n for _, n in symbols if n not in allowed)
    assert not extra, extra
