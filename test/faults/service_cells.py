"""The fault matrix of the BMC services the provider calls: how each one is
reached, how each fault is put in place, and what the client then sees.

A cell runs one request (for "restart": one, the service restarted, then
the same again) and reports the answer (completion code and data after the
IANA bytes), the watcher's line on stdout where the service is reached
through it, and whether the daemon kept serving.
"""

from dataclasses import dataclass, field

from sim.knobs import FAILURE, LATE, SHORT_TIMEOUT
from sim.protocol import APP, FIRMWARE_UPDATE, iana_bytes

import faults


SENSOR_IFACE = "xyz.openbmc_project.Sensor.Value"
INBAND_IFACE = "xyz.openbmc_project.Inband.Inband"
POLICY_IFACE = "xyz.openbmc_project.User.AccountPolicy"
MCU_IFACE = "xyz.openbmc_project.State.mcu"

FIRMWARE = bytes([FIRMWARE_UPDATE, 0x00, 127, 0, 0, 1, 6]) + b"fw.tar"
MATCH_FIRED = "Match fired"


@dataclass
class Target:
    """One service: the request that reaches it and the BMC around it."""

    request: tuple           # ("oem", bytes after the IANA) or ("app", cmd, bytes)
    services: dict           # every service of the cell's BMC, this one included
    member: str              # the call that the error and late faults hit
    wrong: dict              # settings of this service for "wrong reply type"
    watcher: bool = False    # reached through the image watcher, after the reply
    extra: dict = field(default_factory=dict)


def wrong_types(interface, prop):
    return {"knobs": {"wrong_types": [{"interface": interface, "property": prop,
                                       "signature": "s", "value": "x"}]}}


TARGETS = {
    "object mapper": ("object_mapper", Target(
        ("oem", b"\x02"),
        {"object_mapper": {}, "psu_sensors": {}},
        "GetSubTreePaths",
        {"parameters": {"wrong_reply": ["GetSubTreePaths"]}})),
    "PSU sensors": ("psu_sensors", Target(
        ("oem", b"\x02"),
        {"object_mapper": {}, "psu_sensors": {}},
        "Get",
        wrong_types(SENSOR_IFACE, "Value"))),
    "in-band": ("inband", Target(
        ("oem", b"\x01"),
        {"inband": {"parameters": {"power_thd": 300}}},
        "GetAll",
        wrong_types(INBAND_IFACE, "PowerThd"))),
    "software updater": ("software_updater", Target(
        ("oem", b"\x03\x00"),
        {"software_updater": {}, "bmc_state": {}},
        "Reset",
        {"template": str(faults.TEMPLATES / "software_updater_body.py")})),
    "BMC state": ("bmc_state", Target(
        ("oem", b"\x03\x00"),
        {"software_updater": {}, "bmc_state": {}},
        "Set",
        {"template": str(faults.TEMPLATES / "bmc_state_body.py")})),
    "user manager": ("user_manager", Target(
        ("oem", b"\x09"),
        {"user_manager": {"parameters": {"complexity": 3, "min_length": 8}}},
        "Get",
        wrong_types(POLICY_IFACE, "PasswordComplexity"))),
    "download service": ("download", Target(
        ("oem", FIRMWARE),
        {"download": {"parameters": {"notify": False}}},
        "DownloadViaTFTP",
        {"template": str(faults.TEMPLATES / "download_body.py"),
         "parameters": {"notify": False}})),
    "software manager": ("software_manager", Target(
        ("oem", FIRMWARE),
        {"download": {}, "software_manager": {"parameters": {"delay": 0.05}},
         "object_mapper": {}},
        "Set",
        {"parameters": {"delay": 0.05, "malformed": "string"}},
        watcher=True)),
    "MCU service": ("mcu", Target(
        ("app", 0x7A, b""),
        {"mcu": {"parameters": {"voltageState": 3}}},
        "Get",
        wrong_types(MCU_IFACE, "voltageState"))),
}

FAULTS = ["absent", "error reply", "wrong reply type", "reply after the time-out",
          "restart between two requests"]


def setups_for(target, name, fault):
    """(services, env) of the BMC of one cell."""
    services = {k: dict(v) for k, v in target.services.items()}
    env = None
    own = services[name]
    if fault in ("error reply", "wrong reply type", "reply after the time-out"):
        # The stand-in, where the stack's own program plays the service: the
        # real one cannot be made to fail so.
        own["real"] = False
    if fault == "absent":
        own["absent"] = True
    elif fault == "error reply":
        own["knobs"] = {"errors": [{"member": target.member, "name": FAILURE,
                                    "message": "fault matrix"}]}
    elif fault == "wrong reply type":
        merged = dict(target.wrong)
        merged["parameters"] = {**own.get("parameters", {}), **merged.get("parameters", {})}
        services[name] = {**own, **merged}
    elif fault == "reply after the time-out":
        own["knobs"] = {"delays": [{"member": target.member, "seconds": LATE}]}
        env = SHORT_TIMEOUT
    return services, env


def send(bmc, iana, request):
    """(cc, data after the IANA bytes) of one request on the socket."""
    if request[0] == "oem":
        prefix = iana_bytes(iana)
        cc, data = bmc.frame(*faults.OEM_COMMAND, prefix + request[1])
        assert data[:3] == prefix, f"reply without the IANA bytes: {data.hex()}"
        return cc, data[3:]
    return bmc.frame(APP, request[1], request[2])


def watcher_lines(bmc, fired_before):
    """The watcher's lines once its match fired again: the activation went
    out unless an error line follows."""
    def fired():
        return bmc.stdout().splitlines().count(MATCH_FIRED)

    faults.wait_until(lambda: fired() > fired_before, timeout=5)
    # The daemon runs the match callback to its end before it takes the next
    # request, so once this one is answered every line of it is written.
    bmc.execute(APP, 0x01)
    lines = bmc.stdout().splitlines()
    return lines[lines.index(MATCH_FIRED):] if MATCH_FIRED in lines else []


def run_cell(make_bmc, libtarvex, iana, service_label, fault):
    """(answers, watcher lines, kept serving) of one cell; the watcher's
    lines are those of each request's image, when it has one."""
    name, target = TARGETS[service_label]
    services, env = setups_for(target, name, fault)
    bmc = make_bmc(providers=[libtarvex], services=services, env=env)
    answers, lines = [], []
    rounds = 2 if fault == "restart between two requests" else 1
    for round_ in range(rounds):
        if round_:
            faults.restart_service(bmc, name)
        fired = bmc.stdout().splitlines().count(MATCH_FIRED)
        answers.append(send(bmc, iana, target.request))
        if target.watcher:
            lines.append(watcher_lines(bmc, fired)[-1:] if fault != "absent"
                         else no_image(bmc, fired))
    return answers, lines, faults.still_serving(bmc, iana)


def no_image(bmc, fired_before):
    """An absent manager publishes nothing: the match never fires."""
    return bmc.stdout().splitlines()[fired_before:] or []
