"""Power reading and power threshold through the real daemon and real
ipmitool, checked against what the object mapper, the power-sensor
service and the in-band service recorded."""

import json
import threading
import time

import pytest

from sim.knobs import FAILURE, LATE, SHORT_TIMEOUT
from sim.protocol import GET_POWER, GET_POWER_THRESHOLD, OEM, OEM_CMD, SET_POWER_THRESHOLD


SENSOR_IFACE = "xyz.openbmc_project.Sensor.Value"
POWER_TREE = "/xyz/openbmc_project/sensors/power"
INBAND_IFACE = "xyz.openbmc_project.Inband.Inband"
PROPERTIES = "org.freedesktop.DBus.Properties"
# The mapper's stand-in, for the faults the real mapper cannot be made to
# show (a fixed answer, an error reply, a late or unreadable one); every
# other test runs on the real one.
STAND_IN = {"real": False}
# What the real daemon itself asks the mapper once at start-up: the logging
# entries, for the SEL cache of its storage commands.
SEL_QUERY = ["/xyz/openbmc_project/logging/entry", 0, ["xyz.openbmc_project.Logging.Entry"]]


def sensors(*pairs):
    return {"parameters": {"sensors": [list(p) for p in pairs]}}


def power_bmc(make_bmc, libtarvex, psu=None, mapper=None, inband=None, env=None):
    """The BMC of the power tests. The mapper's parameters (a fixed answer,
    a wrong reply) take effect once the daemon is up: its own SEL cache
    asks the mapper for the logging entries while the daemon loads its
    providers, and a fixed list of sensor paths in that answer ends the real
    daemon (it reads each entry's number from the path's last part)."""
    mapper = dict(mapper or {})
    parameters = mapper.pop("parameters", None)
    services = {
        "object_mapper": mapper,
        "psu_sensors": psu or sensors(("PSU0_Input_Power", 300.6),
                                      ("PSU1_Input_Power", 334.7)),
        "inband": inband or {"parameters": {"power_thd": 300}},
    }
    bmc = make_bmc(providers=[libtarvex], services=services, env=env)
    if parameters:
        bmc.client_bus().call_blocking(
            "xyz.openbmc_project.ObjectMapper", "/xyz/openbmc_project/object_mapper",
            "org.freedesktop.DBus.Mock", "SetParameters", "s", [json.dumps(parameters)])
    return bmc


def power_queries(bmc):
    """The mapper's GetSubTreePaths calls but the daemon's own SEL query."""
    return [c for c in bmc.service("object_mapper").calls(member="GetSubTreePaths")
            if c["args"] != SEL_QUERY]


def sensor_gets(bmc):
    """(path, args) of every Get the power-sensor service received."""
    return [(c["path"], c["args"]) for c in bmc.service("psu_sensors").calls(member="Get")]


def inband_traffic(bmc):
    """The in-band service's calls, without the mapper's introspection."""
    return [(c["interface"], c["member"], c["args"])
            for c in bmc.service("inband").calls()
            if c["member"] != "Introspect"]


def inband_threshold(bmc):
    return int(bmc.client_bus().call_blocking(
        "xyz.openbmc_project.Smbios.MDR_V2", "/xyz/openbmc_project/Smbios/InbandService",
        PROPERTIES, "Get", "ss", [INBAND_IFACE, "PowerThd"]))


def assert_serving(bmc):
    """The daemon still answers: App Get Device ID."""
    cc, data = bmc.execute(0x06, 0x01)
    assert cc == 0 and len(data) == 15


# --- the worked frames, through real ipmitool -------------------------------

def test_worked_frames_of_the_threshold_and_the_power(make_bmc, libtarvex, oem):
    bmc = power_bmc(make_bmc, libtarvex, inband={"parameters": {"power_thd": 0}})

    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(SET_POWER_THRESHOLD, 0x2C, 0x01)) == (0, oem())
    assert inband_traffic(bmc) == [
        (PROPERTIES, "Set", [INBAND_IFACE, "PowerThd", 300]),
        (INBAND_IFACE, "SetPower", [300]),
    ]
    set_senders = {c["sender"] for c in bmc.service("inband").calls()
                   if c["member"] in ("Set", "SetPower")}
    assert len(set_senders) == 1
    assert inband_threshold(bmc) == 300

    bmc.service("inband").clear_calls()
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(GET_POWER_THRESHOLD)) == (0, oem(0x2C, 0x01))
    assert inband_traffic(bmc) == [(PROPERTIES, "GetAll", [INBAND_IFACE])]

    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(GET_POWER)) == (0, oem(0x7B, 0x02))
    # Asked from the root, which the mapper never forgets, and kept to the
    # power tree.
    assert [(c["signature"], c["args"]) for c in power_queries(bmc)] == [
        ("sias", ["/", 0, [SENSOR_IFACE]])]
    assert sensor_gets(bmc) == [
        (f"{POWER_TREE}/PSU0_Input_Power", [SENSOR_IFACE, "Value"]),
        (f"{POWER_TREE}/PSU1_Input_Power", [SENSOR_IFACE, "Value"]),
    ]

    # The reading goes over the daemon's own connection; each threshold
    # operation over one of its own.
    daemon = bmc.client_bus().get_name_owner("xyz.openbmc_project.Ipmi.Host")
    reading = power_queries(bmc) + bmc.service("psu_sensors").calls(member="Get")
    assert {c["sender"] for c in reading} == {daemon}
    assert daemon not in set_senders
    assert daemon not in {c["sender"] for c in bmc.service("inband").calls(member="GetAll")}


# --- the power reading ------------------------------------------------------

def test_only_names_holding_input_are_asked(make_bmc, libtarvex, oem):
    bmc = power_bmc(make_bmc, libtarvex, psu=sensors(
        ("PSU0_Input_Power", 300.6), ("PSU0_input_Power", 1000.0),
        ("PSU0_Output_Power", 2000.0), ("PowerInput1", 334.7),
        ("INPUT_Total", 4000.0)))
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(GET_POWER)) == (0, oem(0x7B, 0x02))
    # The mapper answers sorted by path; the counted ones are asked in
    # that order, each once.
    assert [p for p, _ in sensor_gets(bmc)] == [
        f"{POWER_TREE}/PSU0_Input_Power", f"{POWER_TREE}/PowerInput1"]


@pytest.mark.parametrize("psu, mapper", [
    # Fault: a mapper that knows the power subtree but nothing below it.
    pytest.param(sensors(("PSU0_Input_Power", 300.6)),
                 dict(STAND_IN, parameters={"subtree_paths": []}), id="empty-mapper-answer"),
    pytest.param(sensors(("PSU0_input", 300.6), ("PSU1_Output", 20.0)), None,
                 id="no-name-holds-Input"),
])
def test_nothing_to_count_is_success_with_zero(make_bmc, libtarvex, oem, psu, mapper):
    bmc = power_bmc(make_bmc, libtarvex, psu=psu, mapper=mapper)
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(GET_POWER)) == (0, oem(0x00, 0x00))
    # With no sensor below the power tree, the tree itself is asked too.
    assert [c["args"][0] for c in power_queries(bmc)] == (
        ["/", POWER_TREE] if mapper else ["/"])
    assert sensor_gets(bmc) == []


# Sums of the sensors and the 16-bit field they make.
SUMS = [
    ([300.6, 334.7], 635),
    ([635.5, 0.4], 635),
    ([0.4], 0),
    ([40000.0, 30000.0], 4464),
    ([-1.5], 65535),
    ([3.0e9], 65535),
]


def test_sums_convert_to_the_16_bit_field(make_bmc, libtarvex, oem):
    names = [f"PSU{i}_Input_Power" for i in range(2)]
    bmc = power_bmc(make_bmc, libtarvex, psu=sensors(*[(n, 0.0) for n in names]))
    bus = bmc.client_bus()
    for values, power in SUMS:
        for name, value in zip(names, values + [0.0]):
            bus.call_blocking("xyz.openbmc_project.PSUSensor", f"{POWER_TREE}/{name}",
                              PROPERTIES, "Set", "ssv", [SENSOR_IFACE, "Value", float(value)])
        cc, data = bmc.execute(OEM, OEM_CMD, oem(GET_POWER))
        assert (cc, data) == (0, oem(power & 0xFF, power >> 8)), values


def test_a_value_of_another_type_counts_as_zero(make_bmc, libtarvex, oem):
    bmc = power_bmc(make_bmc, libtarvex, psu={
        "parameters": {"sensors": [["PSU0_Input_Power", 300.6], ["PSU1_Input_Power", 334.7]]},
        "knobs": {"wrong_types": [{"path": f"{POWER_TREE}/PSU1_Input_Power",
                                   "interface": SENSOR_IFACE, "property": "Value",
                                   "signature": "s", "value": "334.7"}]}})
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(GET_POWER)) == (0, oem(0x2C, 0x01))


def failing_sensor(knob):
    rule = {"member": "Get", "path": f"{POWER_TREE}/PSU1_Input_Power"}
    if knob == "error":
        return {"errors": [dict(rule, name=FAILURE, message="no reading")]}
    return {"delays": [dict(rule, seconds=LATE)]}


@pytest.mark.parametrize("knob", ["error", "late"])
def test_one_failing_sensor_fails_the_whole_reading(make_bmc, libtarvex, oem, knob):
    bmc = power_bmc(make_bmc, libtarvex, env=SHORT_TIMEOUT, psu={
        "parameters": {"sensors": [["PSU0_Input_Power", 300.6], ["PSU1_Input_Power", 334.7],
                                   ["PSU2_Input_Power", 1.0]]},
        "knobs": failing_sensor(knob)})
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(GET_POWER)) == (0xC1, b"")
    # No partial sum and nothing asked after the failure.
    assert [p.rsplit("/", 1)[1] for p, _ in sensor_gets(bmc)] == [
        "PSU0_Input_Power", "PSU1_Input_Power"]
    cc, data = bmc.execute(OEM, OEM_CMD, oem(GET_POWER))
    assert cc == 0xC1 and data[:3] == oem()
    assert_serving(bmc)


def test_an_input_sensor_another_service_hosts_fails_the_reading(make_bmc, libtarvex, oem):
    # A total-power sensor of the virtual-sensor service: the real mapper
    # lists it with the PSU sensors, and the provider asks the PSU sensor
    # service for it, which does not have it.
    total = f"{POWER_TREE}/Total_Input_Power"
    bmc = make_bmc(providers=[libtarvex], services={
        "object_mapper": {},
        "psu_sensors": sensors(("PSU0_Input_Power", 300.6)),
        "virtual_sensors": sensors(("Total_Input_Power", 300.6)),
    })
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(GET_POWER)) == (0xC1, b"")
    assert [p for p, _ in sensor_gets(bmc)] == [f"{POWER_TREE}/PSU0_Input_Power", total]
    assert bmc.service("virtual_sensors").calls(member="Get") == []


@pytest.mark.parametrize("psu", [
    pytest.param({"absent": True}, id="no-psu-service"),
    pytest.param(sensors(("/xyz/openbmc_project/sensors/current/PSU0_Input_Current", 2.0)),
                 id="no-power-sensor"),
])
def test_no_power_sensor_on_the_bus_answers_c1(make_bmc, libtarvex, oem, psu):
    # The real mapper answers ResourceNotFound for a subtree it does not
    # know: a board without a PSU sensor, or before its service is up.
    bmc = power_bmc(make_bmc, libtarvex, psu=psu)
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(GET_POWER)) == (0xC1, b"")
    assert [c["args"] for c in power_queries(bmc)] == [["/", 0, [SENSOR_IFACE]],
                                                      [POWER_TREE, 0, [SENSOR_IFACE]]]
    if "psu_sensors" in bmc.services:
        assert sensor_gets(bmc) == []
    assert_serving(bmc)


def test_the_mapper_restarting_fails_the_reading_until_it_is_back(make_bmc, libtarvex, oem):
    bmc = power_bmc(make_bmc, libtarvex)
    mapper = bmc.service("object_mapper")
    # A peer that owns a name and never answers an introspection does not
    # hold the mapper's restart up.
    bmc.session_client("eth1")
    mapper.stop_service()
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(GET_POWER)) == (0xC1, b"")
    mapper.restart()
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(GET_POWER)) == (0, oem(0x7B, 0x02))


MAPPER_FAULTS = [
    pytest.param({"absent": True}, id="absent"),
    pytest.param(dict(STAND_IN, knobs={"errors": [{"member": "GetSubTreePaths",
                                                   "name": FAILURE}]}), id="error"),
    pytest.param(dict(STAND_IN, knobs={"delays": [{"member": "GetSubTreePaths",
                                                   "seconds": LATE}]}), id="late"),
    pytest.param(dict(STAND_IN, parameters={"wrong_reply": ["GetSubTreePaths"]}),
                 id="wrong-reply"),
]


@pytest.mark.parametrize("mapper", MAPPER_FAULTS)
def test_mapper_failure_answers_c1(make_bmc, libtarvex, oem, mapper):
    bmc = power_bmc(make_bmc, libtarvex, mapper=mapper, env=SHORT_TIMEOUT)
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(GET_POWER)) == (0xC1, b"")
    assert sensor_gets(bmc) == []
    assert_serving(bmc)


@pytest.mark.parametrize("psu", [
    pytest.param({"absent": True}, id="absent"),
    pytest.param({"knobs": {"errors": [{"member": "Get", "name": FAILURE}]}}, id="error"),
    pytest.param({"knobs": {"delays": [{"member": "Get", "seconds": LATE}]}}, id="late"),
])
def test_sensor_service_failure_answers_c1(make_bmc, libtarvex, oem, psu):
    # Fault (absent): a sensor path the mapper still lists after its service
    # has gone.
    mapper = dict(STAND_IN, parameters={"subtree_paths": [f"{POWER_TREE}/PSU0_Input_Power"]}) \
        if psu.get("absent") else None
    bmc = power_bmc(make_bmc, libtarvex, psu=psu, mapper=mapper, env=SHORT_TIMEOUT)
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(GET_POWER)) == (0xC1, b"")
    assert_serving(bmc)


# --- the threshold ----------------------------------------------------------

@pytest.mark.parametrize("threshold", [0, 1, 0x1234, 65535])
def test_threshold_passes_through_unchanged(make_bmc, libtarvex, oem, threshold):
    bmc = power_bmc(make_bmc, libtarvex, inband={"parameters": {"power_thd": 7}})
    low, high = threshold & 0xFF, threshold >> 8
    assert bmc.execute(OEM, OEM_CMD, oem(SET_POWER_THRESHOLD, low, high)) == (0, oem())
    assert inband_traffic(bmc) == [
        (PROPERTIES, "Set", [INBAND_IFACE, "PowerThd", threshold]),
        (INBAND_IFACE, "SetPower", [threshold]),
    ]
    # The service takes only a 16-bit unsigned variant, so reading it back
    # shows the type was right too.
    assert inband_threshold(bmc) == threshold
    assert bmc.execute(OEM, OEM_CMD, oem(GET_POWER_THRESHOLD)) == (0, oem(low, high))


@pytest.mark.parametrize("inband", [
    pytest.param({"parameters": {"publish_power_thd": False}}, id="not-published"),
    pytest.param({"parameters": {"power_thd": 300},
                  "knobs": {"wrong_types": [{"interface": INBAND_IFACE, "property": "PowerThd",
                                             "signature": "u", "value": 300}]}},
                 id="another-type"),
])
def test_threshold_reads_as_zero(make_bmc, libtarvex, oem, inband):
    bmc = power_bmc(make_bmc, libtarvex, inband=inband)
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(GET_POWER_THRESHOLD)) == (0, oem(0x00, 0x00))


INBAND_FAULTS = [
    pytest.param({"absent": True}, id="absent"),
    pytest.param({"knobs": {"errors": [{"interface": PROPERTIES, "name": FAILURE}]}},
                 id="error"),
    pytest.param({"knobs": {"delays": [{"interface": PROPERTIES, "seconds": LATE}]}},
                 id="late"),
]


@pytest.mark.parametrize("inband", INBAND_FAULTS)
def test_inband_failure_fails_read_and_write(make_bmc, libtarvex, oem, inband):
    bmc = power_bmc(make_bmc, libtarvex, inband=inband, env=SHORT_TIMEOUT)
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(GET_POWER_THRESHOLD)) == (0xC1, b"")
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(SET_POWER_THRESHOLD, 0x2C, 0x01)) == (0xC1, b"")
    if "inband" in bmc.services:
        # Nothing follows the failed Set.
        assert [m for _, m, _ in inband_traffic(bmc)] == ["GetAll", "Set"]
    assert_serving(bmc)


def test_refused_set_power_leaves_the_property_written(make_bmc, libtarvex, oem):
    bmc = power_bmc(make_bmc, libtarvex, inband={
        "parameters": {"power_thd": 7},
        "knobs": {"errors": [{"member": "SetPower", "name": FAILURE}]}})
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(SET_POWER_THRESHOLD, 0x2C, 0x01)) == (0xC1, b"")
    assert [m for _, m, _ in inband_traffic(bmc)] == ["Set", "SetPower"]
    assert inband_threshold(bmc) == 300


def test_call_arriving_while_the_reading_blocks_is_answered(make_bmc, libtarvex, oem):
    # The power reading blocks on the daemon's own default connection; a
    # D-Bus request that arrives meanwhile is queued inside sd-bus and must
    # still be served once the reading is answered.
    # Fault: a mapper slow to answer.
    bmc = power_bmc(make_bmc, libtarvex, mapper=dict(STAND_IN, knobs={"delays": [
        {"member": "GetSubTreePaths", "seconds": 1}]}))
    reading = {}
    frame = threading.Thread(
        target=lambda: reading.update(answer=bmc.frame(OEM, OEM_CMD,
                                                       oem(GET_POWER))))
    frame.start()
    # Sent while the reading waits for the mapper (if it is sent earlier,
    # it is simply served first).
    time.sleep(0.3)
    cc, data = bmc.execute(0x06, 0x01, timeout=5)
    frame.join()
    assert (cc, len(data)) == (0x00, 15)
    assert reading["answer"] == (0x00, oem(0x7B, 0x02))
